// The embedded SSH terminal and the live plugin view as a person uses them:
// the built tarvik in tmux, a line typed into the console, a real sshd on
// 127.0.0.1 (key authentication).
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "sshd_e2e_fixture.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::TmuxSession;

// Display columns of a captured line: CJK and emoji (from U+2E80) count 2,
// everything else the frame holds (box lines, arrows) 1.
int columns(std::string_view line) {
  int n = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < line.size(); ++k)
      cp = (cp << 6) | (line[i + k] & 0x3F);
    n += cp >= 0x2E80 ? 2 : 1;
    i += len;
  }
  return n;
}

std::vector<std::string> lines(const std::string& screen) {
  std::vector<std::string> out;
  std::stringstream ss(screen);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

int lineCount(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

class SSHTerminalE2ETest : public SshdE2ETest {
 protected:
  void SetUp() override {
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
    SshdE2ETest::SetUp();
  }
  std::unique_ptr<TmuxSession> dashboard(int w = 120, int h = 40) {
    auto s = std::make_unique<TmuxSession>(
        w, h, std::vector<std::string>{testing::tarvikBinary(), "tui"},
        std::map<std::string, std::string>{{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}});
    EXPECT_TRUE(s->waitText("Session Header")) << s->screen();
    return s;
  }
  // Types a line into the console ("t" opens it when it is not open yet).
  static void console(TmuxSession& s, const std::string& line, bool open = true) {
    if (open) s.keys({"t"});
    s.keys({line, "Enter"});
  }
  // A shell line whose output marker differs from its echo.
  static bool run(TmuxSession& s, const std::string& line, const std::string& want) {
    s.keys({line, "Enter"});
    return s.waitText(want);
  }
  // Waits for the server to have no session process left.
  bool noSessionLeft(TmuxSession& s) {
    return s.waitScreen([&](const std::string&) { return shared().sshd->children() == 0; });
  }
};

TEST_F(SSHTerminalE2ETest, ShellInThePane) {
  auto s = dashboard();
  console(*s, "cluster openssh n1");
  ASSERT_TRUE(s->waitText("ssh://" + user() + "@127.0.0.1:" + port() + " (n1)")) << s->screen();
  ASSERT_TRUE(run(*s, "stty size", "36 116")) << s->screen();
  s->resize(100, 30);
  ASSERT_TRUE(run(*s, "stty size", "26 96")) << s->screen();
  ASSERT_TRUE(run(*s, "printf '\\033[31mred\\033[0m%s\\n' x$((1+1))", "redx2")) << s->screen();
  const std::string coloured = s->tmux({"capture-pane", "-p", "-e"}).out;
  EXPECT_NE(coloured.find("\x1b[38;5;1mred"), std::string::npos) << coloured;

  ASSERT_TRUE(run(*s, "seq 1 200; echo S$((1+1))", "S2"));
  s->keys({"PPage"});
  ASSERT_TRUE(s->waitText("↑ scrolled +")) << s->screen();
  s->keys({"M-End"});
  ASSERT_TRUE(s->waitText("Ctrl+] detach · alt+↑/↓ scroll")) << s->screen();

  s->keys({"sleep 100", "Enter"});
  ASSERT_TRUE(s->waitText("sleep 100"));
  s->keys({"C-c"});
  ASSERT_TRUE(run(*s, "echo done$((40+2))", "done42")) << s->screen();

  s->keys({"C-]"});
  ASSERT_TRUE(s->waitText("ssh session closed (n1)")) << s->screen();
  EXPECT_TRUE(noSessionLeft(*s));

  // The console is back, docked; a repeated line would be dropped.
  console(*s, "cluster ssh n1", false);
  ASSERT_TRUE(s->waitText("ssh://")) << s->screen();
  ASSERT_TRUE(run(*s, "echo back$((1+1))", "back2")) << s->screen();
  s->keys({"exit", "Enter"});
  // A normal end of the shell is no error: the line names no cause.
  ASSERT_TRUE(s->waitText("ssh closed (n1)")) << s->screen();
  EXPECT_EQ(s->screen().find("ssh closed (n1): "), std::string::npos) << s->screen();
  EXPECT_TRUE(noSessionLeft(*s));
}

TEST_F(SSHTerminalE2ETest, ModesPasteClipboardAndWideText) {
  auto s = dashboard();
  console(*s, "cluster openssh n1");
  ASSERT_TRUE(s->waitText("ssh://")) << s->screen();

  // Cursor keys in application mode.
  ASSERT_TRUE(run(*s, "printf '\\033[?1h%s\\n' M$((1+1)); od -c", "M2")) << s->screen();
  s->keys({"Up", "Enter", "C-d"});
  ASSERT_TRUE(s->waitText("033   O   A")) << s->screen();

  // A clipboard sequence reaches no tmux buffer.
  ASSERT_TRUE(run(*s, "printf '\\033]52;c;SGVsbG8=\\007%s\\n' C$((1+1))", "C2")) << s->screen();
  EXPECT_EQ(s->tmux({"list-buffers"}).out, "");

  // Bracketed-paste markers only once the remote program asked for them.
  s->tmux({"set-buffer", "one"});
  ASSERT_TRUE(run(*s, "cat -v; echo E$((1+1))", "cat -v"));
  s->tmux({"paste-buffer", "-p"});
  s->keys({"Enter", "C-d"});
  ASSERT_TRUE(s->waitText("E2")) << s->screen();
  EXPECT_EQ(s->screen().find("^[[200~"), std::string::npos) << s->screen();
  ASSERT_TRUE(run(*s, "printf '\\033[?2004h%s\\n' P$((1+1)); cat -v", "P2")) << s->screen();
  s->tmux({"paste-buffer", "-p"});
  s->keys({"Enter", "C-d"});
  ASSERT_TRUE(s->waitText("^[[200~one^[[201~")) << s->screen();

  // Wide characters, one of them split across two reads, keep the box's
  // right edge in place.
  ASSERT_TRUE(run(*s, "clear; printf '中文😀\\344\\270'; sleep 0.5; printf '\\255%s|\\n' x$((1+1))",
                  "中x2|"))
      << s->screen();
  for (const std::string& l : lines(s->screen())) {
    if (l.find("x2|") != std::string::npos) {
      EXPECT_EQ(columns(l), 120) << l;
    }
  }
  s->keys({"C-]"});
  ASSERT_TRUE(s->waitText("ssh session closed (n1)"));
}

// The screen alignment pattern, a cursor restored that was never saved
// and a clear leave cells of the terminal's own colours: the view sets no
// colour for them, so the pane's default shows rather than an explicit
// black on black.
TEST_F(SSHTerminalE2ETest, DefaultColoursAfterAlignmentAndClearSetNone) {
  auto s = dashboard();
  console(*s, "cluster openssh n1");
  ASSERT_TRUE(s->waitText("ssh://")) << s->screen();
  const std::string raw = home_.file("pane.raw");
  ASSERT_EQ(s->tmux({"pipe-pane", "-o", "-t", "t", "cat >> '" + raw + "'"}).code, 0);
  ASSERT_TRUE(run(*s, "printf '\\033#8\\0338'", "EEEEEEEE")) << s->screen();
  ASSERT_TRUE(run(*s, "clear; echo A$((1+1))", "A2")) << s->screen();
  const std::string coloured = s->tmux({"capture-pane", "-p", "-e"}).out;
  const std::string bytes = testing::readAll(raw);
  for (const char* black : {"38;2;0;1;0", "48;2;0;1;0", "38;2;0;0;0", "48;2;0;0;0"}) {
    EXPECT_EQ(coloured.find(black), std::string::npos) << black << "\n" << coloured;
    EXPECT_EQ(bytes.find(black), std::string::npos) << black;
  }
  s->keys({"C-]"});
  ASSERT_TRUE(s->waitText("ssh session closed (n1)"));
}

// A stand-in virsh whose domain list takes a moment, counts its runs and
// fails while a marker file exists.
constexpr const char* kSlowVirsh = R"(#!/bin/sh
case "$1" in
--version) echo 9.0.0 ;;
list)
  echo run >>"$HOME/list_runs"
  sleep 0.3
  if [ -e "$HOME/list_fails" ]; then echo 'error: failed to connect to the hypervisor' >&2; exit 1; fi
  printf ' Id   Name   State\n----------------------\n 1    web    running\n' ;;
*) exit 1 ;;
esac
)";

TEST_F(SSHTerminalE2ETest, LivePluginView) {
  std::string why, home;
  auto account = connectVirshNode("kv", kSlowVirsh, &why, &home);
  if (!account) GTEST_SKIP() << why;
  const std::string runs = home + "/list_runs";
  auto s = dashboard();
  console(*s, "kvm --live -c kv");
  ASSERT_TRUE(s->waitText("live › kvm list (@kv)")) << s->screen();
  ASSERT_TRUE(s->waitText("1    web    running")) << s->screen();
  // The next run follows the interval.
  EXPECT_TRUE(s->waitText("interval 3s")) << s->screen();
  ASSERT_TRUE(s->waitScreen([&](const std::string&) { return lineCount(runs) >= 2; }, 20s));

  s->keys({"-"});
  ASSERT_TRUE(s->waitText("interval 4s")) << s->screen();
  // Five presses while idle: the first runs, the others find it running.
  ASSERT_TRUE(s->waitText("· idle ·")) << s->screen();
  const int before = lineCount(runs);
  s->keys({"rrrrr"});
  ASSERT_TRUE(s->waitText("· running ·")) << s->screen();
  ASSERT_TRUE(s->waitText("· idle ·")) << s->screen();
  EXPECT_EQ(lineCount(runs), before + 1);

  s->keys({"+", "+", "+"});
  ASSERT_TRUE(s->waitText("interval 1s")) << s->screen();

  std::ofstream(home + "/list_fails") << "1\n";
  ASSERT_TRUE(s->waitText("error: ", 20s)) << s->screen();
  const std::string screen = s->screen();
  EXPECT_LT(screen.find("error: "), screen.find("1    web    running")) << screen;

  s->keys({"q"});
  ASSERT_TRUE(s->waitText("live: stopped")) << s->screen();
  const int stopped = lineCount(runs);
  // Nothing runs after q: twice the interval goes by without a run.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(lineCount(runs), stopped);
}

}  // namespace
}  // namespace tarvik

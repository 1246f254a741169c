// The demo program on the terminal runtime, run in a real terminal: tmux.
// Each test has a tmux server of its own (its own socket), killed after.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::tui {
namespace {

using namespace std::chrono_literals;
using testing::runProcess;

// Drives the demo through a detached tmux session and checks what the pane shows, how keys are
// decoded and whether the terminal is given back intact. TmuxDemo starts the session, whose shell
// leaves the pid, terminal modes and exit code as files in a temporary directory; the tests poll
// the screen and those files. A test waits for the "size WxH" text before it sends keys or
// signals, since a started session does not mean the demo has drawn. expectRestored belongs after
// waitExit, when the files are complete and the shell still holds the pane.
std::string demoBinary() { return std::string(TARVIK_BINARY_DIR) + "/tests/tui_demo"; }

// The tmux binary on PATH, or "" when there is none.
std::string tmuxBinary() {
  // The static is initialised once, so PATH is searched a single time per process and later calls
  // reuse the answer.
  static const std::string found = [] {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    // splitLines cuts at newlines, so the colons become newlines first. Its pieces are views into
    // `dirs`, which therefore has to outlive the loop.
    std::replace(dirs.begin(), dirs.end(), ':', '\n');
    for (std::string_view dir : splitLines(dirs)) {
      std::string candidate = std::string(dir) + "/tmux";
      // An empty PATH entry is skipped, so "/tmux" in the root directory is not tried by accident.
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
  }();
  return found;
}

bool haveTmux() { return !tmuxBinary().empty(); }

class TmuxDemo {
 public:
  // `prelude` runs in the demo's shell before it ("trap '' HUP; ").
  TmuxDemo(int width, int height, const std::string& prelude = "") {
    // The process id keeps socket names apart between test processes running at once, the counter
    // between demos within one process.
    static std::atomic<int> counter{0};
    socket_ = "tarvik-tui-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // The shell around the demo notes the terminal modes before and after
    // and keeps the pane open, so the terminal can be examined afterwards.
    const std::string d = dir_.path();
    // The exit code is written under a temporary name and renamed last. Once "code" exists it is
    // whole, and "after" has already been written, so waitExit can be followed at once by
    // modesAfter. The closing sleep keeps the pane alive for display queries.
    const std::string script = "stty -g > " + d + "/before; " + prelude + demoBinary() +
                               " --pid-file " + d + "/pid; echo $? > " + d +
                               "/code.tmp; stty -g > " + d + "/after; mv " + d + "/code.tmp " + d +
                               "/code; exec sleep 300";
    started_ = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                     "-s", "t", "sh", "-c", script})
                   .code == 0;
  }
  // The body runs before the members are destroyed, so the server is killed while dir_ still
  // exists.
  ~TmuxDemo() { tmux({"kill-server"}); }

  testing::ProcessResult tmux(std::vector<std::string> args) {
    // "-f /dev/null" keeps the user's own tmux configuration from changing sizes or keys; "-u"
    // makes tmux treat the terminal as UTF-8.
    args.insert(args.begin(), {tmuxBinary(), "-u", "-L", socket_, "-f", "/dev/null"});
    return runProcess(args);
  }
  [[nodiscard]] bool started() const { return started_; }
  // "-N" keeps trailing spaces, without which everyLineIsExactly would find padded lines too
  // short.
  std::string screen() { return tmux({"capture-pane", "-p", "-N", "-t", "t"}).out; }
  std::string display(const std::string& format) {
    std::string out = tmux({"display", "-p", "-t", "t", format}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits up to 10 s for the screen to satisfy `ok`.
  bool waitScreen(const std::function<bool(const std::string&)>& ok) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      if (ok(screen())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool waitText(const std::string& text) {
    return waitScreen([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // Waits up to 10 s for the demo to end; its exit code as the shell saw it.
  std::string waitExit() {
    const std::string path = dir_.file("code");
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      if (std::filesystem::exists(path)) return trimmed(testing::readAll(path));
      std::this_thread::sleep_for(20ms);
    }
    return "timeout";
  }
  pid_t demoPid() {
    // The leading "0" turns an empty file into 0 instead of making stoi throw; "0123" still reads
    // as decimal 123.
    return static_cast<pid_t>(std::stoi("0" + testing::readAll(dir_.file("pid"))));
  }
  std::string modesBefore() { return trimmed(testing::readAll(dir_.file("before"))); }
  std::string modesAfter() { return trimmed(testing::readAll(dir_.file("after"))); }

  // After the demo ended: the normal screen, the cursor shown, the modes
  // as they were.
  void expectRestored() {
    EXPECT_EQ(display("#{alternate_on}"), "0");
    EXPECT_EQ(display("#{cursor_flag}"), "1");
    // Two missing or empty mode files would compare equal, so the first must be shown to hold
    // something.
    EXPECT_FALSE(modesBefore().empty());
    EXPECT_EQ(modesAfter(), modesBefore());
  }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  testing::TempDir dir_;
  std::string socket_;
  bool started_ = false;
};

bool everyLineIsExactly(const std::string& screen, int width, int height) {
  std::vector<std::string_view> lines = splitLines(screen);
  // The capture ends in a newline, which can leave an empty last piece that is not a row of the
  // pane.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (static_cast<int>(lines.size()) != height) return false;
  for (std::string_view l : lines) {
    if (visibleLen(l) != width) return false;
  }
  return true;
}

class TmuxTest : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  void SetUp() override {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_P(TmuxTest, FramesFillThePaneExactlyAndFollowResizes) {
  auto [w, h] = GetParam();
  TmuxDemo demo(w, h);
  ASSERT_TRUE(demo.started());
  const std::string size = "size " + std::to_string(w) + "x" + std::to_string(h);
  ASSERT_TRUE(demo.waitText(size)) << demo.screen();
  EXPECT_EQ(demo.display("#{alternate_on}"), "1");
  EXPECT_EQ(demo.display("#{cursor_flag}"), "0");
  std::string screen = demo.screen();
  EXPECT_TRUE(everyLineIsExactly(screen, w, h)) << screen;
  EXPECT_NE(screen.find("Panel 中文"), std::string::npos) << screen;

  // 120x40 becomes 103x31 and 70x20 becomes 53x11, so both dimensions shrink and a stale frame
  // cannot match the new size.
  const int w2 = w - 17, h2 = h - 9;
  demo.tmux({"resize-window", "-t", "t", "-x", std::to_string(w2), "-y", std::to_string(h2)});
  ASSERT_TRUE(demo.waitText("size " + std::to_string(w2) + "x" + std::to_string(h2)))
      << demo.screen();
  screen = demo.screen();
  EXPECT_TRUE(everyLineIsExactly(screen, w2, h2)) << screen;

  demo.tmux({"send-keys", "-t", "t", "q"});
  EXPECT_EQ(demo.waitExit(), "0");
  demo.expectRestored();
}

INSTANTIATE_TEST_SUITE_P(Sizes, TmuxTest, ::testing::Values(std::pair{120, 40}, std::pair{70, 20}));

class TmuxSignalTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_P(TmuxSignalTest, TerminalRestoredWhenKilledBySignal) {
  TmuxDemo demo(80, 24);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.waitText("size 80x24")) << demo.screen();
  const pid_t pid = demo.demoPid();
  // kill with pid 0 would signal the test's own process group, so an unread pid must stop the test
  // here.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  const std::string code = demo.waitExit();
  // "timeout" also differs from "0", so the next check alone would pass for a demo that never
  // ended.
  EXPECT_NE(code, "timeout");
  EXPECT_NE(code, "0");
  demo.expectRestored();
}

// sigabbrev_np gives names without the prefix, such as "TERM", which suit a test name.
INSTANTIATE_TEST_SUITE_P(Signals, TmuxSignalTest, ::testing::Values(SIGTERM, SIGSEGV, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(TmuxIgnoredSignalTest, AHangUpIgnoredAtTheStartStaysIgnored) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  // An ignored signal stays ignored across exec, so the demo inherits the shell's empty trap.
  TmuxDemo demo(80, 24, "trap '' HUP; ");
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.waitText("size 80x24")) << demo.screen();
  const pid_t pid = demo.demoPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  demo.tmux({"send-keys", "-t", "t", "x"});
  // An answer to a key sent after the signal shows that the demo outlived it.
  EXPECT_TRUE(demo.waitText("key[x]")) << demo.screen();
  demo.tmux({"send-keys", "-t", "t", "q"});
  EXPECT_EQ(demo.waitExit(), "0");
  demo.expectRestored();
}

TEST(TmuxKeysTest, KeyTableThroughSendKeys) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxDemo demo(100, 30);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.waitText("size 100x30")) << demo.screen();
  // `keys` holds send-keys arguments, so an entry may begin with a flag: "-l" sends literal text,
  // "-H" hex bytes. The last case spells ESC [ 1 ; 3 D.
  struct Case {
    std::vector<std::string> keys;
    std::string name;
  };
  const Case cases[] = {
      {{"Up"}, "up"},
      {{"M-Up"}, "alt+up"},
      {{"M-S-Up"}, "alt+shift+up"},
      {{"M-PPage"}, "alt+pgup"},
      {{"NPage"}, "pgdown"},
      {{"BTab"}, "shift+tab"},
      {{"C-]"}, "ctrl+]"},
      {{"Escape"}, "esc"},
      {{"M-a"}, "alt+a"},
      {{"a"}, "a"},
      {{"Space"}, " "},
      {{"IC"}, "insert"},
      {{"DC"}, "delete"},
      {{"Home"}, "home"},
      {{"End"}, "end"},
      {{"BSpace"}, "backspace"},
      {{"Enter"}, "enter"},
      {{"C-w"}, "ctrl+w"},
      {{"-l", "ü"}, "ü"},
      {{"-H", "1b", "5b", "31", "3b", "33", "44"}, "alt+left"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    demo.tmux(args);
    ++n;
    // The running number ties the text to this key press, so an earlier line left on screen cannot
    // satisfy the wait. The space after it keeps "#1 " from matching "#11 ".
    EXPECT_TRUE(demo.waitText("#" + std::to_string(n) + " key[" + c.name + "]"))
        << c.keys.back() << "\n"
        << demo.screen();
  }
  // A bracketed paste is one key, whatever it holds.
  demo.tmux({"set-buffer", "-b", "p", "pasted q text\x1b[A"});
  // "-p" adds the paste brackets if the application asked for them. The length is 13 for "pasted q
  // text" plus 3 for ESC [ A, and the "q" inside must not quit the demo.
  demo.tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  ++n;
  EXPECT_TRUE(demo.waitText("#" + std::to_string(n) + " key[paste] kind=0 paste=1 len=16"))
      << demo.screen();
  demo.tmux({"send-keys", "-t", "t", "q"});
  EXPECT_EQ(demo.waitExit(), "0");
  demo.expectRestored();
}

}  // namespace
}  // namespace tarvik::tui

// Quitting the dashboard while a console line runs on a node: the line ends
// with the dashboard as a command on the terminal ends with a stop signal,
// its clean-up runs, and the shell is back at once. The built tarvik in
// tmux against a real sshd on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "sshd_e2e_fixture.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::TmuxSession;

// Whether some file in `dir` ends with `suffix` and holds data.
bool hasFile(const std::string& dir, std::string_view suffix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(suffix) &&
        std::filesystem::file_size(e.path(), ec) > 0 && !ec)
      return true;
  }
  return false;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class ConsoleQuitTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
    SshdE2ETest::SetUp();
  }
  std::unique_ptr<TmuxSession> dashboard(const std::string& tmpdir) {
    auto s = std::make_unique<TmuxSession>(
        120, 40, std::vector<std::string>{testing::tarvikBinary(), "tui", "--interval", "1m"},
        std::map<std::string, std::string>{{"HOME", home_.path()},
                                           {"TARVIK_CONFIG", config()},
                                           {"TZ", "UTC"},
                                           {"NO_COLOR", "1"},
                                           {"TMPDIR", tmpdir}});
    EXPECT_TRUE(s->waitText("Session Header")) << s->screen();
    return s;
  }
  static void line(TmuxSession& s, const std::string& text) {
    s.keys({"t"});
    s.tmux({"send-keys", "-t", "0", "-l", "--", text});
    s.keys({"Enter"});
  }
  // Leaves the console and quits; the time until the shell is back.
  static std::chrono::steady_clock::duration quit(TmuxSession& s) {
    s.keys({"Escape"});
    EXPECT_TRUE(s.waitText("console hidden")) << s.screen();
    const auto start = std::chrono::steady_clock::now();
    s.keys({"q"});
    EXPECT_EQ(s.waitExit(), "0") << s.screen();
    return std::chrono::steady_clock::now() - start;
  }
};

TEST_F(ConsoleQuitTest, QuittingEndsARemoteCommandAndGivesTheShellBack) {
  testing::TempDir tmp;
  auto s = dashboard(tmp.path());
  line(*s, "cluster exec n1 -- sleep 20");
  pid_t sleeper = 0;
  ASSERT_TRUE(s->waitScreen([&](const std::string&) {
    for (const auto& p : base::process::list()) {
      if (p.argv == std::vector<std::string>{"sleep", "20"}) sleeper = p.pid;
    }
    return sleeper > 0;
  })) << s->screen();
  EXPECT_LT(quit(*s), 3s);
}

TEST_F(ConsoleQuitTest, QuittingDuringABackupLeavesNoPartFileAndNoLocalArchive) {
  // The node's tar writes 128 MiB at once, so that the upload still runs
  // when the dashboard is quit, however fast a loaded machine copies it.
  std::string why;
  auto account = connectStubNode("n2", "tar", "#!/bin/sh\nexec head -c 134217728 /dev/zero\n", &why);
  if (!account) GTEST_SKIP() << why;
  testing::TempDir dest, tmp;
  ::chmod(dest.path().c_str(), 0777);
  ASSERT_NO_FATAL_FAILURE(addOffsiteTarget(account->name(), dest.path()));
  auto plan = run({"cluster", "backup", "plan", "add", "--name", "bulk", "--cluster", "n2",
                   "--target", "offsite", "--path", "/bulk", "--schedule=false"});
  ASSERT_EQ(plan.code, 0) << plan.err;

  auto s = dashboard(tmp.path());
  line(*s, "cluster backup run bulk");
  ASSERT_TRUE(s->waitScreen([&](const std::string&) { return hasFile(dest.path(), ".part"); },
                            20s))
      << s->screen();
  EXPECT_LT(quit(*s), 3s);
  EXPECT_TRUE(namesIn(dest.path()).empty()) << namesIn(dest.path()).front();
  EXPECT_TRUE(namesIn(tmp.path()).empty()) << namesIn(tmp.path()).front();
}

// A closing terminal during a line of the local shell: the hang-ups (one
// from the interactive bash that ran the dashboard, one from the kernel)
// end the dashboard, and the shell's whole group with it.
TEST_F(ConsoleQuitTest, ClosingThePaneEndsALocalShellLineWithItsGroup) {
  testing::TempDir tmp;
  auto s = std::make_unique<TmuxSession>(
      120, 40, std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"},
      std::map<std::string, std::string>{{"HOME", home_.path()},
                                         {"TARVIK_CONFIG", config()},
                                         {"TZ", "UTC"},
                                         {"NO_COLOR", "1"},
                                         {"PS1", "$ "},
                                         {"HISTFILE", "/dev/null"},
                                         {"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s->waitText("$ ")) << s->screen();
  s->tmux({"send-keys", "-t", "0", "-l", "--", testing::tarvikBinary() + " tui --interval 1m"});
  s->keys({"Enter"});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  line(*s, "!sleep 61");
  const auto left = [] {
    std::vector<std::string> found;
    for (const auto& p : base::process::list()) {
      if (p.argv == std::vector<std::string>{"sleep", "61"} ||
          (p.argv.size() == 3 && p.argv[1] == "-lc" && p.argv[2] == "sleep 61"))
        found.push_back(std::to_string(p.pid));
    }
    return found;
  };
  ASSERT_TRUE(s->waitScreen([&](const std::string&) { return left().size() == 2; })) << s->screen();
  s->tmux({"kill-session"});
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!left().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(left().empty()) << ::testing::PrintToString(left());
}

}  // namespace
}  // namespace tarvik

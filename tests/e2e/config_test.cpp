#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "support/pty_process.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

using testing::readAll;

class ConfigTest : public E2ETest {};

TEST_F(ConfigTest, HelpAndUsage) {
  auto help = run({"config"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tarvik config <command> [options]\n\nCommands:\n"));
  EXPECT_TRUE(help.out.ends_with("  tarvik config import ./backup.enc --replace\n"));
  auto unknown = run({"config", "Export"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "unknown config command \"Export\"\n\n");
  EXPECT_EQ(unknown.out, help.out);

  auto no_path = run({"config", "import"});
  EXPECT_EQ(no_path.code, 2);
  EXPECT_EQ(no_path.err, "usage: tarvik config import <path> [--password <pw>] [--replace]\n");
  auto no_tty = run({"export", "x.enc"});
  EXPECT_EQ(no_tty.code, 2);
  EXPECT_EQ(no_tty.err, "export: --password is required when running from TUI/non-interactive session\n");
}

TEST_F(ConfigTest, ExportThenImportIntoAnotherHomeInBothModes) {
  seed({"web1", "db1"});
  const std::string bundle = home_.file("backup.enc");
  auto exported = run({"config", "export", "--password", "walnut-orbit", bundle});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported bundle: " + bundle +
                              "\nkeep the passphrase safe — without it the bundle cannot be restored\n");
  EXPECT_TRUE(readAll(bundle).starts_with("KADRIMEXP1:"));

  testing::TempDir other;
  const Env there = {{"HOME", other.path()}, {"TARVIK_CONFIG", other.file("cfg/clusters.enc")}};
  auto wrong = run({"import", bundle, "--password", "nope"}, there);
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "import: wrong password or corrupt bundle\n");

  auto merged = run({"import", bundle, "--password", "walnut-orbit"}, there);
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(merged.out, "Import mode: merge\nadded: 2  replaced: 0  total: 2\n");
  auto again = run({"config", "import", "--replace", "--password", "walnut-orbit", bundle}, there);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Import mode: replace\nadded: 2  replaced: 0  total: 2\n");
  auto imported = cluster::Store::NewStore(other.file("cfg/clusters.enc")).value().Load().value();
  ASSERT_EQ(imported.clusters.size(), 2u);
  EXPECT_EQ(imported.clusters[0].name, "web1");
}

TEST_F(ConfigTest, PromptsTwiceOnATerminalAndRefusesMismatchAndEmpty) {
  seed({"web1"});
  testing::ProcessOptions options;
  options.env = {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}};
  options.cwd = home_.path();
  const std::string exe = testing::tarvikBinary();

  auto ok = testing::runInPty({exe, "config", "export"}, options,
                              {{"Export passphrase: ", "pass-one\r"}, {"Confirm passphrase: ", "pass-one\r"}});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("Exported bundle: " + home_.file("tarvik-export.enc")), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("pass-one"), std::string::npos) << "echoed: " << ok.out;
  EXPECT_TRUE(std::filesystem::exists(home_.file("tarvik-export.enc")));

  auto mismatch = testing::runInPty({exe, "export", "b.enc"}, options,
                                    {{"Export passphrase: ", "a1\r"}, {"Confirm passphrase: ", "b2\r"}});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_NE(mismatch.out.find("export: passphrases do not match"), std::string::npos) << mismatch.out;

  auto empty = testing::runInPty({exe, "export", "c.enc"}, options,
                                 {{"Export passphrase: ", "\r"}, {"Confirm passphrase: ", "\r"}});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.out.find("export: empty passphrase is not allowed"), std::string::npos) << empty.out;
}

TEST_F(ConfigTest, AnInterruptAtThePromptEndsTheCommandAndGivesTheTerminalBack) {
  seed({"web1"});
  testing::ProcessOptions options;
  options.env = {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}};
  options.cwd = home_.path();
  auto r = testing::runInSizedPty({testing::tarvikBinary(), "config", "export"}, options,
                                  {{"Export passphrase: ", "\x03"}}, {});
  EXPECT_EQ(r.process.code, 1) << r.process.out;
  EXPECT_NE(r.process.out.find("export: interrupted"), std::string::npos) << r.process.out;
  EXPECT_TRUE(testing::sameModes(r.before, r.after)) << "echo left off";
  EXPECT_FALSE(std::filesystem::exists(home_.file("tarvik-export.enc")));
}

// The prompt in a real terminal, run from an interactive bash that takes
// the terminal back (its own modes) whenever a job ends or stops.
TEST_F(ConfigTest, APromptGivesTheTerminalBackWithoutTypedTextAndStaysQuietAfterAStop) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  seed({"web1"});
  testing::TmuxSession s(100, 30, {"/bin/bash", "--norc", "--noprofile", "-i"},
                         {{"HOME", home_.path()},
                          {"TARVIK_CONFIG", config()},
                          {"NO_COLOR", "1"},
                          {"PS1", "$ "},
                          {"HISTFILE", "/dev/null"}});
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.waitText("$ ")) << s.screen();
  auto line = [&](const std::string& text) {
    s.keys({"-l", text});
    s.keys({"Enter"});
  };
  // Starts the export at its first prompt; its pid.
  const std::string pid_file = home_.file("export.pid");
  auto startExport = [&]() -> pid_t {
    line("printf '\\033[H\\033[2J'");
    if (!s.waitScreen(
            [](const std::string& screen) { return screen.find("export") == std::string::npos; }))
      return 0;
    ::unlink(pid_file.c_str());
    line("sh -c 'echo $$ > " + pid_file + "; exec " + testing::tarvikBinary() +
         " config export --out " + home_.file("x.enc") + "'");
    if (!s.waitText("Export passphrase: ")) return 0;
    pid_t pid = 0;
    std::istringstream(readAll(pid_file)) >> pid;
    return pid;
  };

  // Half a passphrase, then a stop signal: the typed text goes with the
  // prompt and never reaches the shell's next command line.
  pid_t pid = startExport();
  ASSERT_GT(pid, 0) << s.screen();
  s.keys({"-l", "abc"});
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(s.waitText("export: terminated")) << s.screen();
  line("echo next-$((40+2))");
  ASSERT_TRUE(s.waitScreen([](const std::string& screen) {
    return screen.find("next-42") != std::string::npos ||
           screen.find("not found") != std::string::npos;
  })) << s.screen();
  EXPECT_EQ(s.screen().find("abc"), std::string::npos) << s.screen();

  // Stopped at the prompt and brought back: echo is off again.
  pid = startExport();
  ASSERT_GT(pid, 0) << s.screen();
  s.keys({"C-z"});
  ASSERT_TRUE(s.waitText("Stopped")) << s.screen();
  line("fg");
  const std::string tty = s.display("#{pane_tty}");
  EXPECT_TRUE(s.waitScreen([&](const std::string&) {
    return testing::runProcess({"/bin/stty", "-F", tty, "-a"}).out.find(" -echo ") !=
           std::string::npos;
  })) << testing::runProcess({"/bin/stty", "-F", tty, "-a"}).out;
  s.keys({"-l", "walnut"});
  s.keys({"Enter"});
  ASSERT_TRUE(s.waitText("Confirm passphrase: ")) << s.screen();
  EXPECT_EQ(s.screen().find("walnut"), std::string::npos) << s.screen();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(s.waitText("export: terminated")) << s.screen();
}

// The state letter of a process ('T' when stopped), '?' when unknown.
char processState(pid_t pid) {
  std::istringstream stat(readAll("/proc/" + std::to_string(pid) + "/stat"));
  std::string pid_word, comm, state;
  stat >> pid_word >> comm >> state;
  return state.empty() ? '?' : state[0];
}

// The export's passphrase prompt in a shell in tmux, as a person stops it,
// sends it to the background and brings it back.
class PromptStopTest : public ConfigTest {
 protected:
  std::unique_ptr<testing::TmuxSession> shell(const std::vector<std::string>& argv) {
    seed({"web1"});
    auto s = std::make_unique<testing::TmuxSession>(
        100, 30, argv,
        std::map<std::string, std::string>{{"HOME", home_.path()},
                                           {"TARVIK_CONFIG", config()},
                                           {"NO_COLOR", "1"},
                                           {"PS1", "$ "},
                                           {"ENV", "/dev/null"},
                                           {"HISTFILE", "/dev/null"}});
    EXPECT_TRUE(s->waitText("$ ")) << s->screen();
    tty_ = s->display("#{pane_tty}");
    return s;
  }
  static void line(testing::TmuxSession& s, const std::string& text) {
    s.keys({"-l", text});
    s.keys({"Enter"});
  }
  // Starts the export at its first prompt; its pid.
  pid_t startExport(testing::TmuxSession& s) {
    return startAtPrompt(s, "config export --out " + home_.file("x.enc"), "Export passphrase: ");
  }
  // Starts `tarvik <words>` on a cleared screen and waits for `prompt`; its
  // pid.
  pid_t startAtPrompt(testing::TmuxSession& s, const std::string& words, const std::string& prompt) {
    const std::string pid_file = home_.file("export.pid");
    ::unlink(pid_file.c_str());
    line(s, "printf '\\033[H\\033[2J'");
    if (!s.waitScreen([](const std::string& screen) {
          return screen.find("tarvik") == std::string::npos;
        }))
      return 0;
    line(s, "sh -c 'echo $$ > " + pid_file + "; exec " + testing::tarvikBinary() + " " + words + "'");
    if (!s.waitText(prompt)) return 0;
    pid_t pid = 0;
    std::istringstream(readAll(pid_file)) >> pid;
    return pid;
  }
  std::string modes() { return testing::runProcess({"/bin/stty", "-F", tty_, "-g"}).out; }
  bool echoing() {
    return testing::runProcess({"/bin/stty", "-F", tty_, "-a"}).out.find(" -echo ") ==
           std::string::npos;
  }
  // Waits for the process to stop.
  bool stopped(testing::TmuxSession& s, pid_t pid) {
    return s.waitScreen([&](const std::string&) { return processState(pid) == 'T'; });
  }
  // Waits for the process to end (a zombie until the shell reaps it): a
  // line typed from then on reaches the shell, never a prompt's flush.
  bool ended(testing::TmuxSession& s, pid_t pid) {
    return s.waitScreen([&](const std::string&) {
      const char state = processState(pid);
      return state == 'Z' || state == '?';
    });
  }
  // Back in the foreground with echo off again, a passphrase typed stays
  // off the screen; the export then ends and the terminal is as it was.
  void answerInTheForeground(testing::TmuxSession& s, pid_t pid, const std::string& before) {
    line(s, "fg");
    EXPECT_TRUE(s.waitScreen([&](const std::string&) { return !echoing(); })) << s.screen();
    s.keys({"-l", "walnut"});
    s.keys({"Enter"});
    ASSERT_TRUE(s.waitText("Confirm passphrase: ")) << s.screen();
    EXPECT_EQ(s.screen().find("walnut"), std::string::npos) << s.screen();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(s.waitText("export: terminated")) << s.screen();
    // The shell sets its own modes again once it reads its next line.
    EXPECT_TRUE(s.waitScreen([&](const std::string&) { return modes() == before; }))
        << modes() << " against " << before;
  }
  std::string tty_;
};

TEST_F(PromptStopTest, StoppedSentToTheBackgroundAndBroughtBackUnderBash) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  auto s = shell({"/bin/bash", "--norc", "--noprofile", "-i"});
  const std::string before = modes();
  const pid_t pid = startExport(*s);
  ASSERT_GT(pid, 0) << s->screen();
  s->keys({"C-z"});
  ASSERT_TRUE(stopped(*s, pid)) << s->screen();
  // In the background it does not wait on the terminal: it stops again.
  line(*s, "bg; echo bg-$((40+2))");
  ASSERT_TRUE(s->waitText("bg-42")) << s->screen();
  ASSERT_TRUE(stopped(*s, pid)) << s->screen();
  answerInTheForeground(*s, pid, before);
}

TEST_F(PromptStopTest, StoppedUnderDashTheShellEchoes) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  if (::access("/bin/dash", X_OK) != 0) GTEST_SKIP() << "dash is not installed";
  auto s = shell({"/bin/dash", "-i"});
  const std::string before = modes();
  const pid_t pid = startExport(*s);
  ASSERT_GT(pid, 0) << s->screen();
  s->keys({"C-z"});
  ASSERT_TRUE(stopped(*s, pid)) << s->screen();
  // dash keeps the modes it finds: the prompt gave them back first.
  EXPECT_TRUE(echoing());
  EXPECT_EQ(modes(), before);
  answerInTheForeground(*s, pid, before);
}

// A stop sent from outside while a secret is half typed: the typed text
// goes with the prompt and never reaches the shell's next command line.
TEST_F(PromptStopTest, AStopFromOutsideTakesTheTypedTextWithIt) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  auto s = shell({"/bin/bash", "--norc", "--noprofile", "-i"});
  struct Case {
    std::string words;
    std::string prompt;
  };
  const Case cases[] = {
      {"config export --out " + home_.file("x.enc"), "Export passphrase: "},
      {"config import " + home_.file("x.enc"), "Import passphrase: "},
      {"locker set", "Enter locker password: "},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const pid_t pid = startAtPrompt(*s, c.words, c.prompt);
    ASSERT_GT(pid, 0) << s->screen();
    s->keys({"-l", "abc"});
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    ASSERT_TRUE(stopped(*s, pid)) << s->screen();
    const std::string marker = "next-" + std::to_string(++round + 100);
    line(*s, "echo next-$((" + std::to_string(round) + "+100))");
    ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
      return screen.find(marker) != std::string::npos || screen.find("not found") != std::string::npos;
    })) << s->screen();
    EXPECT_EQ(s->screen().find("abc"), std::string::npos) << s->screen();
    ::kill(pid, SIGKILL);
    // bash tells of the killed job before its next prompt only once it has
    // gone (a sanitized process takes a while): else the notice may come
    // after the next round has cleared the screen.
    ASSERT_TRUE(ended(*s, pid)) << s->screen();
    line(*s, "wait");
  }
}

TEST_F(PromptStopTest, TwoInterruptsBackToBackGiveTheTerminalBackFirst) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  auto s = shell({"/bin/bash", "--norc", "--noprofile", "-i"});
  const std::string before = modes();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = startExport(*s);
    ASSERT_GT(pid, 0) << s->screen();
    s->keys({"-l", "abc"});
    ::kill(pid, SIGINT);
    ::kill(pid, SIGINT);
    ASSERT_TRUE(ended(*s, pid)) << s->screen();
    const std::string marker = "round-" + std::to_string(round + 100);
    line(*s, "echo round-$((" + std::to_string(round) + "+100))");
    ASSERT_TRUE(s->waitText(marker)) << s->screen();
    EXPECT_EQ(s->screen().find("abc"), std::string::npos) << s->screen();
    // bash sets its line-editing modes again as it reads its next line.
    EXPECT_TRUE(s->waitScreen([&](const std::string&) { return modes() == before; }))
        << modes() << " against " << before;
  }
}

// A quit (Ctrl-\\, or one sent from outside) is a stop like an interrupt:
// under dash, which keeps the modes it finds, the terminal echoes again and
// the half-typed secret never runs as the shell's next command.
TEST_F(PromptStopTest, AQuitGivesTheTerminalBackAndTheShellNothingTyped) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  if (::access("/bin/dash", X_OK) != 0) GTEST_SKIP() << "dash is not installed";
  auto s = shell({"/bin/dash", "-i"});
  const std::string before = modes();
  struct Case {
    const char* how;
    bool from_outside;
  };
  int round = 0;
  for (const Case& c : {Case{"sent from outside", true}, Case{"from the keyboard", false}}) {
    SCOPED_TRACE(c.how);
    const pid_t pid = startAtPrompt(*s, "locker unlock", "Enter locker password: ");
    ASSERT_GT(pid, 0) << s->screen();
    s->keys({"-l", "zq"});
    if (c.from_outside) {
      ASSERT_EQ(::kill(pid, SIGQUIT), 0);
    } else {
      s->keys({"C-\\"});
    }
    ASSERT_TRUE(s->waitText("locker unlock: quit")) << s->screen();
    ASSERT_TRUE(ended(*s, pid)) << s->screen();
    EXPECT_TRUE(echoing());
    EXPECT_EQ(modes(), before);
    const std::string marker = "next-" + std::to_string(++round + 100);
    line(*s, "echo next-$((" + std::to_string(round) + "+100))");
    ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
      return screen.find(marker) != std::string::npos ||
             screen.find("not found") != std::string::npos;
    })) << s->screen();
    EXPECT_EQ(s->screen().find("not found"), std::string::npos) << s->screen();
    EXPECT_EQ(s->screen().find("zq"), std::string::npos) << s->screen();
  }
}

// What is typed before a stop goes with it: brought back, the prompt says
// so and asks again, and the answer is what is typed after that.
TEST_F(PromptStopTest, StoppedAndResumedThePromptStartsOverVisibly) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  auto s = shell({"/bin/bash", "--norc", "--noprofile", "-i"});
  const pid_t pid = startAtPrompt(*s, "locker set", "Enter locker password: ");
  ASSERT_GT(pid, 0) << s->screen();
  s->keys({"-l", "correct"});
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(stopped(*s, pid)) << s->screen();
  line(*s, "fg");
  const std::string notice =
      "(stopped and resumed: what was typed before is dropped; type it again)";
  ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
    const auto at = screen.find(notice);
    return at != std::string::npos &&
           screen.find("Enter locker password: ", at) != std::string::npos;
  })) << s->screen();
  line(*s, "horse");
  ASSERT_TRUE(s->waitText("Locker password set.")) << s->screen();
  EXPECT_EQ(s->screen().find("horse"), std::string::npos) << s->screen();
  EXPECT_EQ(run({"locker", "unlock", "--password", "horse"}).code, 0);
}

}  // namespace
}  // namespace tarvik

/*
 * Exercises the way from a typed line to a command run inside this process. The line is split into
 * words, console shorthands are rewritten to full commands, and some commands are refused
 * depending on the channel the options describe. What remains runs with its output captured and
 * returned together with an exit code. The first tests call the single steps directly, the
 * InProcessTest ones send whole lines through runBrannocScopedCommand.
 */
#include "cli/command_exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

// Quoting follows shell habits with a few points to keep: an empty pair of quotes is still a word,
// quoted and bare parts that touch join into one word, and a backslash escapes inside single
// quotes too. A blank line gives no words and no error, while an open quote or a trailing
// backslash fails the whole line.
TEST(CommandExecTest, ParseShellArgs) {
  struct Case {
    const char* line;
    Words words;
    const char* err;
  };
  const Case cases[] = {
      {R"(a  "b c"  'd\'e')", {"a", "b c", "d'e"}, nullptr},
      {R"(a  "b c"  d\'e)", {"a", "b c", "d'e"}, nullptr},
      {R"(x "")", {"x", ""}, nullptr},
      {"   \t ", {}, nullptr},
      {R"(say "it's")", {"say", "it's"}, nullptr},
      {R"(ab"c d"e)", {"abc de"}, nullptr},
      {"a\u3000b\u00a0c", {"a", "b", "c"}, nullptr},  // Unicode spaces separate
      {R"(end\)", {}, "unterminated escape at end of command"},
      {R"(a "b)", {}, "unterminated quoted string"},
  };
  // A null err marks a line that must parse; otherwise only the message is compared and the words
  // of the case are unused.
  for (const auto& c : cases) {
    auto got = parseShellArgs(c.line);
    if (c.err) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.line << ": " << got.error().message();
      EXPECT_EQ(*got, c.words) << c.line;
    }
  }
}

// A leading program name is dropped in any case. What connect becomes depends on the words after
// it: a lone name means use, while an option such as --host keeps it a real connect. The
// shorthands nodes and qvmtop drop the words after them, whereas alerts set and software pass them
// on. Words that match no shorthand come back unchanged, with their own spelling.
TEST(CommandExecTest, ConsoleAliases) {
  const std::pair<Words, Words> cases[] = {
      {{"tarvik", "nodes", "extra"}, {"cluster", "list"}},
      {{"TARVIK"}, {}},
      {{"alerts"}, {"cluster", "alert", "show"}},
      {{"alerts", "set", "--cpu", "90"}, {"cluster", "alert", "set", "--cpu", "90"}},
      {{"connect", "web1"}, {"cluster", "use", "web1"}},
      {{"connect", "--host", "10.0.0.5"}, {"cluster", "connect", "--host", "10.0.0.5"}},
      {{"connect", "web1", "--host", "10.0.0.5"},
       {"cluster", "connect", "web1", "--host", "10.0.0.5"}},
      {{"cluster", "connect", "web1"}, {"cluster", "use", "web1"}},
      {{"cluster", "CONNECT", "-x"}, {"cluster", "CONNECT", "-x"}},
      {{"Stats"}, {"cluster", "Stats"}},
      {{"qvmtop", "web1"}, {"kvm", "top"}},
      {{"qvmnettoplive"}, {"kvm", "net-top", "--live"}},
      {{"software", "scan"}, {"cluster", "software", "scan"}},
      {{"locker", "status"}, {"locker", "status"}},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normalizeBrannocConsoleArgs(in), want) << in.front();
}

// The option matches in any case, with blanks around it or with a value after "=", but not as the
// mere start of a longer word such as --oncex.
TEST(CommandExecTest, HasArgAndSelector) {
  EXPECT_TRUE(hasArg({"--ONCE"}, "--once"));
  EXPECT_TRUE(hasArg({"  --once "}, "--once"));
  EXPECT_TRUE(hasArg({"x", "--once=1"}, "--once"));
  EXPECT_FALSE(hasArg({"--oncex"}, "--once"));
  EXPECT_FALSE(hasArg({}, "--once"));

  // When the selector is given more than once the last one counts, and all of its spellings are
  // taken out of the remaining words.
  auto sel = parseClusterSelectorArg({"-c", "a", "--cluster=b", "rest"});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->selector, "b");
  EXPECT_EQ(sel->words, Words{"rest"});
  EXPECT_EQ(parseClusterSelectorArg({"x", " -c "}).error().message(),
            "missing value for --cluster");
  // The short form takes its value only as the next word; -c=x is left among the words for the
  // command.
  EXPECT_EQ(parseClusterSelectorArg({"-c=x"})->words, Words{"-c=x"});
}

// Only complete sequences that start with ESC and "[" are removed. A title sequence (ESC and "]")
// and one cut off before its final letter stay as they are.
TEST(CommandExecTest, StripANSIAndTimeouts) {
  EXPECT_EQ(stripANSI("\x1b[1;92mok\x1b[0m \x1b[?25l|\x1b]0;title\x07"), "ok |\x1b]0;title\x07");
  EXPECT_EQ(stripANSI("\x1b[12"), "\x1b[12");
  // The plugin name is trimmed and its case ignored, so " KVM " gets the time of kvm. For kvm top
  // the last argument raises the limit from 90 to 120 seconds.
  EXPECT_EQ(pluginActionTimeout(" KVM ", "top", false), std::chrono::seconds(90));
  EXPECT_EQ(pluginActionTimeout("kvm", "top", true), std::chrono::seconds(120));
  EXPECT_EQ(pluginActionTimeout("kvm", "net-top", false), std::chrono::seconds(60));
  EXPECT_EQ(pluginActionTimeout("kvm", "list", true), std::chrono::seconds(45));
  EXPECT_EQ(pluginActionTimeout("lxd", "net", false), std::chrono::seconds(45));
  EXPECT_EQ(pluginActionTimeout("bird", "", false), std::chrono::seconds(25));
  EXPECT_EQ(pluginActionTimeout("lxc", "list", true), std::chrono::seconds(35));
}

// Runs lines against a registry path in a fresh temporary directory, with TARVIK_MASTER_KEY unset
// so that a key in the developer's environment cannot change the results. tmp_ must stay declared
// before config_, because members are built in declaration order and config_ is made from it.
class InProcessTest : public ::testing::Test {
 protected:
  InProcessTest()
      : config_(tmp_.file("clusters.enc")), no_key_("TARVIK_MASTER_KEY", std::nullopt) {}
  CommandOutput line(std::string_view text, ScopedCommandOptions options = {}) {
    return runBrannocScopedCommand(nullptr, config_, text, options);
  }
  TempDir tmp_;
  std::string config_;
  ScopedEnv no_key_;
};

// The answer depends on the channel as well as on the line: bot telegram run is blocked outright
// for the bot, while the console is sent to a separate terminal. Aliases are resolved first, so
// ssh web1 is refused as cluster openssh. An explicit --once=false is refused even where
// forceStatsOnce is set.
TEST_F(InProcessTest, RefusalTable) {
  const ScopedCommandOptions bot{.forceStatsOnce = true, .blockBotRun = true, .stripEscapes = true};
  const ScopedCommandOptions console{.embeddedConsole = true};
  struct Case {
    const char* line;
    ScopedCommandOptions options;
    CommandOutput want;
  };
  const Case cases[] = {
      {"   ", console, {"empty command", 2}},
      {"tarvik", console, {"empty command", 2}},
      {"!ls", console, {"shell escape is disabled for this channel", 2}},
      {"a 'b", console, {"unterminated quoted string", 2}},
      {"bot TELEGRAM Run", bot, {"running `bot telegram run` from bot channel is blocked", 2}},
      {"bot TELEGRAM Run", console, {"run `bot telegram run` in a standalone terminal session", 2}},
      {"tui", console, {"interactive screens are already open in TUI; use UI hotkeys", 2}},
      {"cluster stats",
       console,
       {"use UI overview/network for realtime stats; use `cluster stats --once` for snapshot", 2}},
      {"cluster stats web1",
       console,
       {"use UI overview/network for realtime stats; use `cluster stats --once` for snapshot", 2}},
      {"cluster stats --once=false",
       bot,
       {"use UI overview/network for realtime stats; use `cluster stats --once` for snapshot", 2}},
      {"ssh web1",
       console,
       {"run `cluster openssh` directly from the console — it requires an interactive terminal",
        2}},
      {"cluster scheduler worker",
       console,
       {"run `cluster schedule worker` in a standalone terminal session", 2}},
      {"export x.enc",
       console,
       {"export: --password is required when running from TUI/non-interactive session", 2}},
      {"locker set", bot, {"locker set: password not provided and stdin is not a terminal", 1}},
      {"locker enable", console, {"usage: tarvik locker <status|set|unlock|lock|disable|logs>", 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.line, c.options), c.want) << c.line;
}

TEST_F(InProcessTest, CapturesBothStreamsAndLeavesRealStdoutAlone) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // Descriptor 1 is pointed at the pipe while the two lines run, so anything that bypasses the
  // capture lands there. The saved copy is what brings the real stdout back.
  int saved = dup(1);
  dup2(pipefd[1], 1);
  CommandOutput unknown = line("frobnicate", {.embeddedConsole = true});
  CommandOutput status = line("locker status");
  // Text still buffered in stdio has to be pushed out before descriptor 1 is restored, or it would
  // go to the real stdout and the check would miss it.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // With both write ends closed, a read from the empty pipe returns 0 at once. Were this one left
  // open, the read would wait forever.
  close(pipefd[1]);
  char buf[16];
  EXPECT_EQ(read(pipefd[0], buf, sizeof buf), 0);
  close(pipefd[0]);

  EXPECT_EQ(unknown.code, 2);
  // The refusal first, then the help, as a terminal shows them.
  EXPECT_TRUE(
      unknown.text.starts_with("unknown command \"frobnicate\"\n\nTarvik (Vendrel Monitor)"))
      << unknown.text;
  EXPECT_TRUE(unknown.text.ends_with("subcommands.")) << unknown.text;
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.text.find("Locked:"), std::string::npos);
}

// The variable has to be gone after the line, not merely false, as the last lookup checks.
TEST_F(InProcessTest, EmbeddedConsoleFlagIsRaisedOnlyDuringTheLine) {
  ScopedEnv unset("TARVIK_EMBEDDED_CONSOLE", std::nullopt);
  EXPECT_FALSE(base::env::embeddedConsole());
  (void)line("help", {.embeddedConsole = true});
  EXPECT_FALSE(base::env::embeddedConsole());
  EXPECT_FALSE(base::env::lookup("TARVIK_EMBEDDED_CONSOLE"));
}

// The line counts as a level of its own. With one less than the maximum already held, help still
// fits; with one more held, the same line is refused with code 2.
TEST_F(InProcessTest, NestingIsCapped) {
  std::vector<std::unique_ptr<InProcessDepth>> levels;
  for (int i = 0; i < kMaxInProcessDepth - 1; ++i)
    levels.push_back(std::make_unique<InProcessDepth>());
  EXPECT_EQ(line("help").code, 0);
  levels.push_back(std::make_unique<InProcessDepth>());
  CommandOutput deep = line("help");
  EXPECT_EQ(deep.code, 2);
  EXPECT_NE(deep.text.find("nest too deeply"), std::string::npos) << deep.text;
}

}  // namespace
}  // namespace tarvik::cli

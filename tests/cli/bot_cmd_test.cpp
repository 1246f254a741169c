// The `bot telegram` commands in-process. Only disabled settings are stored
// here: an enabled `set` starts the worker, which the end-to-end tests do
// with the real program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "base/process.h"
#include "cli/app.h"
#include "cli/bot_daemon.h"
#include "cli/command_exec.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

// Each test has its own registry in a temporary directory, and what a command prints is caught in
// two string streams.
class BotCmdTest : public ::testing::Test {
 protected:
  BotCmdTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt), config_(tmp_.file("data/clusters.enc")) {}

  // Empties both streams first, so a check sees the output of the latest command alone. A new App
  // per call means that only the registry on disk carries over from one command to the next. The
  // words are taken by value because the --config pair is put in front of them.
  int run(Words words) {
    out_.str("");
    err_.str("");
    App app(out_, err_);
    words.insert(words.begin(), {"--config", config_});
    return app.Run(words);
  }
  // Opens the registry afresh from disk, so it shows what the command really saved.
  cluster::Telegram stored() {
    return cluster::Service(cluster::Store::NewStore(config_).value()).GetTelegram().value();
  }

  TempDir tmp_;
  ScopedEnv no_key_;
  std::string config_;
  std::ostringstream out_, err_;
};

TEST_F(BotCmdTest, SetMergesAndNormalisesIds) {
  // The two id options are merged: 5 and "3, 5,,-2" become 3,5, sorted, with the repeated 5 kept
  // once and the empty and negative entries dropped. The command word is found in capitals and by
  // its short form, and the token loses its blanks.
  ASSERT_EQ(run({"bot", "TG", "set", "--enable=false", "--token", " 907:XQZ ", "--allow", "5",
                 "--allow-ids", "3, 5,,-2"}),
            0)
      << err_.str();
  EXPECT_EQ(out_.str(), "Telegram bot config updated.\nEnabled: false | Allowed IDs: 3,5\n");
  auto t = stored();
  EXPECT_EQ(t.allowed_user_ids, (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(t.token, "907:XQZ");
  EXPECT_FALSE(t.enabled);
}

TEST_F(BotCmdTest, RefusalsAndTheirExitCodes) {
  // Wrong usage gives 2, a command that is well formed but cannot run gives 1. The order matters
  // for the last case: it still finds no token, so none of the refused set commands before it
  // stored theirs.
  const struct {
    Words words;
    int code;
    std::string err;  // the first line of the error stream
  } cases[] = {
      {{"bot", "telegram", "set", "--allow", "5"},
       2,
       "telegram set: --token is required (left out at a terminal, it is asked for without "
       "echo)"},
      {{"bot", "telegram", "set", "--token", "907:XQZ"},
       2,
       "telegram set: at least one allowed telegram user id is required (--allow)"},
      {{"bot", "telegram", "set", "--token", "907:XQZ", "--allow", "abc"},
       2,
       "invalid value \"abc\" for flag -allow: invalid user id \"abc\""},
      {{"bot", "telegram", "set", "--token", "907:XQZ", "--allow-ids", "1,x"},
       2,
       "telegram set: invalid telegram user id \"x\""},
      {{"bot", "telegram", "set", "--token", "not a token", "--allow", "5"},
       2,
       "telegram set: bot token has the wrong shape (expected <digits>:<letters, digits, _ or ->)"},
      {{"bot", "telegram", "run", "now"}, 2, "usage: tarvik bot telegram run [--poll 2s]"},
      {{"bot", "telegram", "show", "x"}, 2, "usage: tarvik bot telegram show [--show-token]"},
      {{"bot", "telegram", "nope"}, 2, "unknown telegram subcommand \"nope\""},
      {{"bot", "nope"}, 2, "unknown bot command \"nope\""},
      {{"bot", "telegram", "run"},
       1,
       "telegram run: bot token is not configured (use `tarvik bot telegram set ...`)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.words), c.code) << c.words.back();
    // Only the first line is compared, as more text may follow it. Without a newline, find gives
    // npos and substr takes everything.
    EXPECT_EQ(err_.str().substr(0, err_.str().find('\n')), c.err) << c.words.back();
  }
  // The token never reaches any stream.
  run({"bot", "telegram", "set", "--token", "123:sec ret", "--allow", "5"});
  // The blank inside the token gives it the wrong shape, so this goes through the refusal, where
  // quoting the bad value would be an easy mistake.
  EXPECT_EQ((out_.str() + err_.str()).find("sec ret"), std::string::npos);
}

TEST_F(BotCmdTest, ShowMasksTheToken) {
  // On an empty registry show succeeds and leaves out the update time, which appears once
  // something has been stored.
  ASSERT_EQ(run({"bot", "telegram", "show"}), 0);
  EXPECT_EQ(out_.str(), "Enabled:      false\nToken:        (empty)\nAllowed IDs:  (none)\n");
  ASSERT_EQ(run({"bot", "telegram", "set", "--enable=false", "--token", "907:XQZ", "--allow", "5"}),
            0);
  ASSERT_EQ(run({"bot", "telegram", "show"}), 0);
  // The mask is three stars whatever the token is, so it does not give away the length.
  EXPECT_NE(out_.str().find("Token:        ***\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Updated:      "), std::string::npos);
  ASSERT_EQ(run({"bot", "telegram", "show", "--show-token"}), 0);
  EXPECT_NE(out_.str().find("Token:        907:XQZ\n"), std::string::npos);
  // The JSON output is masked separately from the text, hence its own check.
  ASSERT_EQ(run({"--json", "bot", "telegram", "show"}), 0);
  EXPECT_NE(out_.str().find("\"token\": \"***\""), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"allowed_user_ids\": [\n    5\n  ]"), std::string::npos)
      << out_.str();
}

TEST_F(BotCmdTest, DisabledBot) {
  ASSERT_EQ(run({"bot", "telegram", "set", "--enable=false", "--token", "907:XQZ", "--allow", "5"}),
            0);
  // For a disabled bot, run is an error, while logs, restart and disable below report the state
  // and succeed.
  EXPECT_EQ(run({"bot", "telegram", "run"}), 1);
  EXPECT_EQ(err_.str(),
            "telegram run: bot is disabled, enable it with `tarvik bot telegram set --enable=true "
            "...`\n");
  EXPECT_EQ(run({"bot", "telegram", "logs"}), 0);
  EXPECT_EQ(out_.str(), "Telegram process is not running (disabled in settings).\n");
  EXPECT_EQ(run({"bot", "telegram", "restart"}), 0);
  EXPECT_EQ(out_.str(),
            "Telegram bot is disabled in settings; background worker remains stopped.\n");
  EXPECT_EQ(run({"--json", "bot", "telegram", "restart"}), 0);
  EXPECT_EQ(out_.str(),
            "{\n  \"enabled\": false,\n  \"running\": false,\n  \"reason\": \"telegram is disabled "
            "in settings\"\n}\n");
  EXPECT_EQ(run({"bot", "telegram", "disable"}), 0);
  // Compared up to the log path, which depends on the temporary directory.
  EXPECT_TRUE(out_.str().starts_with(
      "Telegram bot disabled. Allowed IDs: 5\nBackground worker: stopped\nLogs: "));
}

TEST_F(BotCmdTest, Help) {
  ASSERT_EQ(run({"bot"}), 0);
  EXPECT_EQ(out_.str(),
            "tarvik bot commands:\n\n  telegram   Configure and run Telegram bot integration\n\n"
            "Run 'tarvik bot telegram --help' for details.\n");
  ASSERT_EQ(run({"bot", "Telegram"}), 0);
  EXPECT_TRUE(out_.str().starts_with("tarvik bot telegram commands:\n"));
  // Help for the flags goes to the error stream even though the exit code is 0; the command
  // overviews above go to the output stream.
  EXPECT_EQ(run({"bot", "tg", "set", "-h"}), 0);
  EXPECT_NE(err_.str().find("Telegram bot token"), std::string::npos);
}

// `logs` of a disabled bot stops a worker left running only on a channel
// that may stop one: the chat's line and stored work the chat made leave
// it; the console's line and the terminal's stored work stop it.
TEST_F(BotCmdTest, LogsOfADisabledBotStopAWorkerOnlyWhereAWorkerMayStop) {
  ASSERT_EQ(run({"bot", "telegram", "set", "--enable=false", "--token", "907:XQZ", "--allow", "5"}),
            0);
  cluster::Service service(cluster::Store::NewStore(config_).value());
  const BotDaemonOptions fake{std::string(TARVIK_BINARY_DIR) + "/tests/fake-bin/tarvik"};
  const struct {
    Channel channel;
    bool stored;
    bool stops;
  } cases[] = {
      {Channel::chat, false, false},
      {storedWorkChannel(Channel::task, "chat"), true, false},
      {Channel::console, false, true},
      {storedWorkChannel(Channel::task, ""), true, true},
  };
  for (const auto& c : cases) {
    const std::string label = channelOrigin(c.channel) + (c.stored ? " stored" : "");
    // Every case needs a living worker of its own, since the cases differ only in whether it
    // survives the command.
    auto started = startTelegramBotDaemon(&service, config_, std::chrono::seconds(2), fake);
    ASSERT_TRUE(started) << started.error().message();
    auto got = runBrannocScopedCommand(&service, config_, "bot telegram logs",
                                       {.channel = c.channel, .storedWork = c.stored});
    EXPECT_EQ(got.code, 0) << label;
    // The answer reads the same on every channel, even where the worker is left running, so only
    // the process itself shows the difference.
    EXPECT_EQ(got.text, "Telegram process is not running (disabled in settings).") << label;
    // The worker is a child of this test, and a killed child keeps its process id until it is
    // waited for, so it could still pass for running. WNOHANG collects those that have ended and
    // does not block on a living one: the loop stops at 0 for that, or at -1 when no child is
    // left.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EXPECT_EQ(base::process::running(started->pid), !c.stops) << label;
    // Stopped and awaited: a worker killed but not yet gone would be taken
    // for the next case's.
    EXPECT_TRUE(stopTelegramBotDaemon(&service, config_)) << label;
    // In the chat cases the worker ends only at the stop just above, so it is collected here,
    // before the next case starts one.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace
}  // namespace tarvik::cli

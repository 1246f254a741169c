// The Telegram bot worker as a real process, started by `bot telegram set`,
// against the local Bot API server.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "bot_e2e_fixture.h"
#include "cluster/service.h"
#include "support/node_record.h"
#include "support/pty_process.h"

namespace tarvik {
namespace {

// Each line is answered by the sender's ID, not the chat's: the same group gets a denial for user
// 8 and a listing for the allowed user. The count at the end ties the steps together, so a reply
// added here must be added there too.
TEST_F(BotE2ETest, HelpDenialAndCommands) {
  seed({"alpha", "beta"});
  startWorker();
  server_.pushMessage(kUser, kUser, "  ");  // nothing at all, not even a denial
  server_.pushMessage(7, 7, "");
  for (const char* text : {"/start", "/help@tarvik_bot", "START"}) {
    auto got = say(kUser, kUser, text);
    ASSERT_EQ(got.size(), 1u) << text;
    // The first help reply of the run is the yardstick. The three spellings, with a slash, with
    // the bot's name and in capitals, must give the same text to the byte.
    EXPECT_EQ(got[0].text, server_.sent().front().text) << text;
    EXPECT_TRUE(got[0].text.starts_with("✻ <b>Tarvik (Vendrel Monitor) Bot</b>")) << text;
  }
  // Strangers, in a private chat and in a group, are denied and nothing runs.
  auto denied = say(7, 7, "cluster use beta");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].chat_id, 7);
  EXPECT_NE(denied[0].text.find("Your Telegram ID <code>7</code> is not on the allow-list."), std::string::npos);
  // The sender and the chat differ here: the denial names user 8 but goes to the group -100200
  // where the line was written.
  denied = say(8, -100200, "cluster use beta");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].chat_id, -100200);
  EXPECT_NE(denied[0].text.find("<code>8</code>"), std::string::npos);
  // Had either denied `cluster use beta` run, the active cluster would no longer be the first
  // seeded one.
  EXPECT_EQ(store().Load().value().active_cluster_id, "clu_0");
  // An allowed sender in a group is answered in that group.
  auto listed = say(kUser, -100200, "cluster list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].chat_id, -100200);
  EXPECT_TRUE(listed[0].text.starts_with("🟢 <b>cluster list</b>\n<pre>")) << listed[0].text;
  EXPECT_NE(listed[0].text.find("beta"), std::string::npos);
  // Three help messages, two denials and one listing make six. The two blank messages pushed at
  // the start would show up here as a seventh or eighth.
  EXPECT_EQ(server_.sent().size(), 6u);
}

// Checks that splitting a long reply loses nothing: the pieces, unescaped and joined, must equal
// what the command line prints for the same registry.
TEST_F(BotE2ETest, LongListsComeInPiecesThatJoinBack) {
  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < 200; ++i) {
    // Each name is 33 characters, such as `é&<node>-007-` and twenty x, so 200 of them pass 6600
    // characters, beyond Telegram's limit of 4096 for a message. The accent takes two bytes and
    // the `&`, `<` and `>` grow when escaped, so a cut at a careless place would break a character
    // or an entity.
    cluster::Cluster c = testing::loopbackNode("clu_" + std::to_string(i), fmt::format("é&<node>-{:03}-{}", i, std::string(20, 'x')));
    reg.clusters.push_back(c);
  }
  reg.active_cluster_id = "clu_0";
  ASSERT_TRUE(store().Save(reg));
  startWorker();
  server_.pushMessage(kUser, kUser, "cluster list");
  // The number of pieces is not known beforehand, so a help request follows the list. Its reply
  // marks the end, and is dropped before the pieces are counted.
  server_.pushMessage(kUser, kUser, "/help");
  ASSERT_TRUE(eventually([&] {
    auto sent = server_.sent();
    return !sent.empty() && sent.back().text.starts_with("✻");
  }));
  auto sent = server_.sent();
  sent.pop_back();
  ASSERT_GT(sent.size(), 1u);
  // A piece that was too long or held broken markup would be answered with status 400, so the call
  // log is checked as well as the accepted messages.
  for (const auto& call : server_.calls()) EXPECT_NE(call.status, 400) << call.method;
  std::string joined;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The heading with the command's name stands on the first piece and must be absent from the
    // later ones.
    EXPECT_EQ(sent[i].text.starts_with("🟢 <b>cluster list</b>\n<pre>"), i == 0) << i;
    // The pieces are cut at line ends and the newline at the cut is not sent, so it is put back
    // between them.
    if (i > 0) joined += "\n";
    joined += unescape(preText(sent[i].text));
  }
  // The reply carries no newline at its end, so those of the direct output are taken off before
  // the two are compared.
  auto direct = run({"cluster", "list"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  while (direct.out.ends_with('\n')) direct.out.pop_back();
  EXPECT_EQ(joined, direct.out);
}

TEST_F(BotE2ETest, ChatCannotRunOrRestartTheWorker) {
  seed({"alpha"});
  const pid_t pid = startWorker();
  ASSERT_GT(pid, 0);
  // The same refusal must hold for the plain command, for one behind `run`, and for the `tg` alias
  // with an option after it.
  for (const char* line : {"bot telegram run", "run bot telegram restart", "bot tg restart --poll 1s"}) {
    auto got = say(kUser, kUser, line);
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_NE(got[0].text.find("</b>  <i>exit 2</i>\n<pre>"), std::string::npos) << got[0].text;
  }
  // A restart would leave another PID on record, and a second `run` would leave two processes. The
  // three checks together rule out both.
  EXPECT_EQ(workerPid(), pid);
  EXPECT_TRUE(base::process::running(pid));
  EXPECT_EQ(cli::discoverTelegramBotPIDs(config()).size(), 1u);
}

TEST_F(BotE2ETest, ChatDisableIsAnsweredAndNeverRunsTwice) {
  seed({"alpha"});
  const pid_t pid = startWorker();
  // The chat does not switch the bot off: its line is answered, once, and
  // the operator's disable stops the worker.
  auto got = say(kUser, kUser, "bot telegram disable");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "🔴 <b>bot telegram disable</b>  <i>exit 2</i>\n<pre>running `bot telegram disable` from "
                         "bot channel is blocked</pre>");
  EXPECT_TRUE(base::process::running(pid));
  ASSERT_EQ(tg({"bot", "telegram", "disable"}).code, 0);
  // The first worker must be gone before the next starts, or the following reply could come from
  // either.
  ASSERT_TRUE(stopped(pid));
  const pid_t second = startWorker();
  EXPECT_NE(second, pid);
  got = say(kUser, kUser, "/help");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].text.starts_with("✻")) << got[0].text;
  // One refusal and one help message. Had the second worker taken the old `disable` line again,
  // its reply would make three.
  EXPECT_EQ(server_.sent().size(), 2u);
  EXPECT_NE(tg({"bot", "telegram", "show"}).out.find("Enabled:      true"), std::string::npos);
}

TEST_F(BotE2ETest, AnEngagedLockRefusesChatCommands) {
  seed({"alpha"});
  startWorker();
  // The lock is engaged through the store while the worker is already running, so the worker has
  // to see the present state and not the one it started with.
  cluster::Service service(store());
  ASSERT_TRUE(service.SetLockerPassword("secret-pass"));
  ASSERT_TRUE(service.LockNow());
  auto got = say(kUser, kUser, "cluster list");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].text.starts_with("🔴 <b>cluster list</b>  <i>exit 1</i>\n<pre>locker is enabled")) << got[0].text;
  // Help is still answered under the lock, which also shows that the worker is alive and refused
  // the command by choice.
  got = say(kUser, kUser, "help");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].text.starts_with("✻"));
}

// The lock keeps the chat out of everything but the lock's status and
// engaging it; the token never goes to the chat. The command line lifts the
// lock with its password.
TEST_F(BotE2ETest, TheChatCannotLiftTheLockOrReadTheToken) {
  seed({"alpha"});
  startWorker();
  // `line` is what the user types and `shown` is the command as the refusal names it, which can
  // differ: `locker UNLOCK --password secret-pass` comes back as `locker unlock`, without the
  // password. A failed ASSERT in here leaves the lambda, not the test.
  auto refused = [&](const std::string& line, const std::string& shown) {
    auto got = say(kUser, kUser, line);
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_TRUE(got[0].text.starts_with("🔴 <b>locker ") || got[0].text.starts_with("🔴 <b>bot "))
        << got[0].text;
    EXPECT_TRUE(got[0].text.ends_with("</b>  <i>exit 2</i>\n<pre>running `" + shown +
                                      "` from bot channel is blocked</pre>"))
        << got[0].text;
  };
  refused("bot telegram show --show-token", "bot telegram show --show-token");
  // The refusal depends on the option's value: with `=false` the command runs and prints the token
  // masked.
  auto masked = say(kUser, kUser, "bot telegram show --show-token=false");
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_NE(masked[0].text.find("Token:        ***"), std::string::npos) << masked[0].text;
  cluster::Service service(store());
  ASSERT_TRUE(service.SetLockerPassword("secret-pass"));
  ASSERT_TRUE(service.LockNow());
  // Taken before the attempts, so that a `locker set` that got through would show as a changed
  // hash below.
  const std::string hash = service.GetLocker().value().password_hash;
  refused("locker disable", "locker disable");
  refused("locker set --password other-pass", "locker set");
  refused("locker UNLOCK --password secret-pass", "locker unlock");
  refused("locker logs", "locker logs");
  auto status = say(kUser, kUser, "locker status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].text.starts_with("🟢 <b>locker status</b>\n<pre>")) << status[0].text;
  EXPECT_NE(status[0].text.find("Locked:       true"), std::string::npos) << status[0].text;
  auto lock = say(kUser, kUser, "locker lock");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].text, "🟢 <b>locker lock</b>\n<pre>Locked.</pre>");
  EXPECT_TRUE(service.IsLocked().value().locked);
  EXPECT_EQ(service.GetLocker().value().password_hash, hash);
  auto list = say(kUser, kUser, "cluster list");
  ASSERT_EQ(list.size(), 1u);
  // Exit 1 is the lock's refusal, which ends once the lock is lifted. Exit 2 above is the chat
  // channel's own, given whatever the state of the lock.
  EXPECT_TRUE(
      list[0].text.starts_with("🔴 <b>cluster list</b>  <i>exit 1</i>\n<pre>locker is enabled"))
      << list[0].text;
  for (const auto& sent : server_.sent()) {
    EXPECT_EQ(sent.text.find("e2e-Secret_token"), std::string::npos) << sent.text;
  }

  auto off = run({"locker", "disable", "--password", "secret-pass"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Locker disabled.\n");
  list = say(kUser, kUser, "cluster list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].text.starts_with("🟢 <b>cluster list</b>\n<pre>")) << list[0].text;
}

// An update that does not read (a lone surrogate escape, which simdjson
// refuses but Go reads as U+FFFD; a message that is a number) is passed
// over: the command after it is answered, and each only once.
TEST_F(BotE2ETest, AnUpdateThatDoesNotReadIsPassedOver) {
  seed({"alpha"});
  startWorker();
  // The first two messages can still be answered: their senders are not on the allow-list, so a
  // denial comes before the list, which makes 2. The bare number names no sender or chat, so the
  // list alone makes 1.
  const struct {
    std::string message;
    std::size_t replies;  // with the one to `cluster list`
  } cases[] = {
      {R"({"message_id":1,"from":{"id":7},"chat":{"id":7},"text":"hi \ud800 there"})", 2},
      {R"({"message_id":2,"from":{"id":8},"chat":{"id":8},"text":"\udc00"})", 2},
      {"5", 1},
  };
  std::int64_t skipped = 0;
  for (const auto& c : cases) {
    const std::size_t before = server_.sent().size();
    // Overwritten in each round, so after the loop it holds the ID of the bare number, the update
    // whose skipping is looked for in the log.
    skipped = server_.pushMessageJson(c.message);
    server_.pushMessage(kUser, kUser, "cluster list");
    auto sent = server_.waitForSent(before + c.replies, std::chrono::seconds(60));
    // The wait ends once enough replies are in, and the exact count then catches one too many.
    ASSERT_EQ(sent.size(), before + c.replies) << c.message << "\n" << testing::readAll(logFile());
    if (c.replies == 2) {
      EXPECT_NE(sent[before].text.find("is not on the allow-list"), std::string::npos)
          << sent[before].text;
    }
    EXPECT_TRUE(sent.back().text.starts_with("🟢 <b>cluster list</b>\n<pre>"))
        << sent.back().text;
  }
  // Updates are answered in order, so a command taken twice would have been answered before this
  // help message and is counted below.
  auto help = say(kUser, kUser, "/help");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_TRUE(help[0].text.starts_with("✻"));
  std::size_t lists = 0;
  for (const auto& sent : server_.sent()) {
    lists += sent.text.starts_with("🟢 <b>cluster list</b>") ? 1 : 0;
  }
  EXPECT_EQ(lists, std::size(cases));
  const std::string log = testing::readAll(logFile());
  EXPECT_NE(log.find("telegram update " + std::to_string(skipped) +
                     " skipped: json: cannot unmarshal number into field message of type object\n"),
            std::string::npos)
      << log;
  // Passing over one update must not count as a failed poll, which would hold up the ones behind
  // it.
  EXPECT_EQ(log.find("telegram poll failed"), std::string::npos) << log;
}

TEST_F(BotE2ETest, DisableEndsAnIdleWorkerByTerminate) {
  seed({"alpha"});
  const pid_t pid = startWorker();
  auto off = tg({"bot", "telegram", "disable"});
  EXPECT_EQ(off.code, 0) << off.err;
  // Checked with no waiting: `disable` returns after the worker has ended.
  EXPECT_FALSE(base::process::running(pid));
  const std::string log = testing::readAll(logFile());
  EXPECT_NE(log.find("Starting Telegram bot (allowed users: 42)"), std::string::npos) << log;
  // The worker writes this line itself on its way out, which a process ended by SIGKILL could not
  // do.
  EXPECT_NE(log.find("Telegram bot stopped."), std::string::npos) << log;
}

TEST_F(BotE2ETest, TheTokenIsNeverWrittenOrShown) {
  seed({"alpha"});
  const std::string wrong = "999:not-the-servers-token";
  auto set = tg({"bot", "telegram", "set", "--token", wrong, "--allow", "42"});
  ASSERT_EQ(set.code, 0) << set.err;
  ASSERT_TRUE(eventually([&] { return testing::readAll(logFile()).find("Unauthorized") != std::string::npos; }));
  // Without a server the polls fail in another way, in the connection. The Bot API carries the
  // token in the request's path, so an error that quotes the URL would give it away.
  server_.stop();
  ASSERT_TRUE(eventually([&] {
    const std::string log = testing::readAll(logFile());
    // The first and the last match differ once there are two failures. With no match both are npos
    // and the wait goes on.
    return log.rfind("telegram poll failed") != log.find("telegram poll failed");
  }));
  std::string seen = set.out + set.err;
  for (auto args : {std::vector<std::string>{"bot", "telegram", "logs"}, {"bot", "telegram", "show"},
                    {"--json", "bot", "telegram", "show"}, {"--json", "bot", "telegram", "logs"}}) {
    auto r = tg(args);
    EXPECT_EQ(r.code, 0) << r.err;
    seen += r.out + r.err;
  }
  // Shows that the collected output does hold the failure, so that the token's absence from it
  // means something.
  EXPECT_NE(seen.find("telegram poll failed: telegram getUpdates: Unauthorized"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("not-the-servers-token"), std::string::npos) << seen;
  // Walks the whole data directory, so a file added there later is covered without being named
  // here.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::readAll(entry.path()).find("not-the-servers-token"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(tg({"bot", "telegram", "disable"}).code, 0);
}

// `set` on a terminal, leading its session as a login shell would: when it
// ends, the terminal hangs up and its session's foreground group hears of
// it. The worker, in a session of its own, goes on answering.
TEST_F(BotE2ETest, AWorkerStartedFromATerminalOutlivesItsHangUp) {
  seed({"alpha"});
  auto set = testing::runInPty({testing::tarvikBinary(), "bot", "telegram", "set", "--token",
                                kToken, "--allow", std::to_string(kUser)},
                               processOptions({{"TARVIK_TELEGRAM_API_BASE", server_.base()}}), {});
  ASSERT_EQ(set.code, 0) << set.out;
  const pid_t pid = workerPid();
  ASSERT_GT(pid, 0) << set.out;
  // A process whose session ID is its own PID leads its session, so the hang-up of the terminal's
  // session does not reach it.
  EXPECT_EQ(::getsid(pid), pid);
  auto got = say(kUser, kUser, "/help");
  ASSERT_EQ(got.size(), 1u) << testing::readAll(logFile());
  EXPECT_TRUE(got[0].text.starts_with("✻")) << got[0].text;
  EXPECT_TRUE(base::process::running(pid));
  EXPECT_EQ(testing::readAll(logFile()).find("Telegram bot stopped."), std::string::npos);
}

// What the worker would refuse before its first call, `set` refuses before
// anything is stored or started.
TEST_F(BotE2ETest, SetRefusesWhatTheWorkerWouldRefuse) {
  seed({"alpha"});
  // Goes through `run` because the API address has to be a bad one: plain http to a host that is
  // not loopback. Names under `.invalid` never resolve, so the exact error below shows that the
  // address itself was refused.
  auto set = run({"bot", "telegram", "set", "--token", kToken, "--allow", "42"},
                 {{"TARVIK_TELEGRAM_API_BASE", "http://tarvik-api.invalid"}});
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err,
            "telegram set: invalid TARVIK_TELEGRAM_API_BASE: http is allowed only to a loopback "
            "address\n");
  EXPECT_EQ(set.out, "");
  // Nothing may be left behind: no PID file, no process and no enabled setting.
  EXPECT_FALSE(base::fs::exists(dataDir() + "/bot/telegram/bot.pid"));
  EXPECT_TRUE(cli::discoverTelegramBotPIDs(config()).empty());
  EXPECT_FALSE(store().Load().value().telegram.enabled);

  // A running worker is left alone by a restart that would be refused.
  const pid_t pid = startWorker();
  auto restart = run({"bot", "telegram", "restart"},
                     {{"TARVIK_TELEGRAM_API_BASE", "http://tarvik-api.invalid"}});
  EXPECT_EQ(restart.code, 1);
  EXPECT_EQ(restart.err,
            "telegram restart: invalid TARVIK_TELEGRAM_API_BASE: http is allowed only to a "
            "loopback address\n");
  // The address must be checked before the old worker is stopped. In the other order a refused
  // restart would leave no bot running.
  EXPECT_EQ(workerPid(), pid);
  EXPECT_TRUE(base::process::running(pid));
}

}  // namespace
}  // namespace tarvik

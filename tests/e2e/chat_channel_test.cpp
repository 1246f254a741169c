// What the chat refuses stays refused for the work a chat line makes to run
// later (scheduled tasks, runbooks), wherever that work runs; the chat
// cannot move or replace the whole registry, names no file of this machine,
// cannot hand the bot to someone else and reads no secret of the operator's
// work.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "bot_e2e_fixture.h"
#include "cluster/scheduler.h"
#include "cluster/service.h"
#include "history/network_store.h"
#include "support/node_record.h"
#include "stored_work_fixture.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::readAll;

constexpr const char* kTokenSecret = "e2e-Secret_token";

class ChatChannelTest : public BotE2ETest {
 protected:
  ~ChatChannelTest() override { run({"cluster", "schedule", "stop"}); }
  std::string schedulerDir() const { return dataDir() + "/scheduler"; }
  std::string tasksFile() const { return schedulerDir() + "/tasks.json"; }

  // Makes every stored task due at once, under the task file's lock.
  void makeDue() { testing::makeTasksDue(store(), tasksFile()); }
  std::string reply(const std::string& line) {
    auto got = say(kUser, kUser, line);
    EXPECT_EQ(got.size(), 1u) << line;
    return got.empty() ? "" : unescape(got[0].text);
  }
  // The reply of a line the chat refuses with exit 2.
  static std::string refusedReply(const std::string& line, const std::string& what) {
    return testing::chatRefusedReply(line, what);
  }
  void expectLockUntouched(const std::string& hash) {
    auto locker = cluster::Service(store()).GetLocker();
    ASSERT_TRUE(locker);
    EXPECT_TRUE(locker->enabled);
    EXPECT_EQ(locker->password_hash, hash);
  }
};

TEST_F(ChatChannelTest, WorkMadeInTheChatKeepsTheChatsRefusalsWhereverItRuns) {
  startWorker();
  // An open session: the chat may run guarded commands, and `locker
  // disable` would switch the lock off.
  cluster::Service service(store());
  ASSERT_TRUE(service.SetLockerPassword("secret-pass"));
  const std::string hash = service.GetLocker().value().password_hash;

  for (const char* line :
       {"cluster schedule add --name lift --mode brannoc --cmd 'locker disable' --every 1m",
        "cluster schedule add --name leak --mode brannoc --cmd 'bot telegram show --show-token' "
        "--every 1m"}) {
    EXPECT_NE(reply(line).find("Task added: "), std::string::npos) << line;
  }
  EXPECT_NE(reply("cluster runbook add --id chatbook --name chatbook --step 'Lift|locker disable' "
                  "--step 'Leak|bot telegram show --show-token'")
                .find("Runbook added: chatbook"),
            std::string::npos);
  EXPECT_NE(readAll(tasksFile()).find("\"origin\": \"chat\""), std::string::npos);
  const std::string lift_refused = "running `locker disable` from bot channel is blocked";
  const std::string leak_refused =
      "running `bot telegram show --show-token` from bot channel is blocked";

  // Run by `run-due` on the command line...
  makeDue();
  auto due = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(due.code, 1) << due.out << due.err;
  EXPECT_NE(due.out.find("lift ("), std::string::npos) << due.out;
  EXPECT_NE(due.out.find(lift_refused), std::string::npos) << due.out;
  EXPECT_NE(due.out.find(leak_refused), std::string::npos) << due.out;
  expectLockUntouched(hash);
  // ... not by `run-due` in the chat, which runs no stored work from
  // within a line...
  makeDue();
  EXPECT_EQ(reply("cluster schedule run-due"),
            "🔴 <b>cluster schedule run-due</b>  <i>exit 2</i>\n<pre>run `cluster schedule run-due` "
            "in a standalone terminal session</pre>");
  expectLockUntouched(hash);
  // ... by the runbook, run on the command line...
  auto book = run({"cluster", "runbook", "run", "chatbook"});
  EXPECT_EQ(book.code, 1);
  EXPECT_NE(book.out.find("1. Lift -> exit 2\n" + lift_refused), std::string::npos) << book.out;
  EXPECT_NE(book.out.find("2. Leak -> exit 2\n" + leak_refused), std::string::npos) << book.out;
  expectLockUntouched(hash);
  // ... and by the worker.
  makeDue();
  auto started = run({"cluster", "schedule", "start", "--interval", "5s"});
  ASSERT_EQ(started.code, 0) << started.err;
  const std::string log = schedulerDir() + "/daemon.log";
  ASSERT_TRUE(eventually([&] {
    const std::string text = readAll(log);
    return text.find("task lift failed (2): " + lift_refused) != std::string::npos &&
           text.find("task leak failed (2): " + leak_refused) != std::string::npos;
  })) << readAll(log);
  ASSERT_EQ(run({"cluster", "schedule", "stop"}).code, 0);
  expectLockUntouched(hash);

  // The token is in no reply, log or stored result.
  for (const auto& sent : server_.sent()) {
    EXPECT_EQ(sent.text.find(kTokenSecret), std::string::npos) << sent.text;
  }
  for (const std::string& file :
       {log, logFile(), tasksFile(), dataDir() + "/history/changes.log"}) {
    EXPECT_EQ(readAll(file).find(kTokenSecret), std::string::npos) << file;
  }
  EXPECT_EQ(run({"cluster", "schedule", "logs"}).out.find(kTokenSecret), std::string::npos);
  EXPECT_EQ(due.out.find(kTokenSecret), std::string::npos);
  EXPECT_EQ(book.out.find(kTokenSecret), std::string::npos);

  // Work made on the command line runs as before.
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "own", "--name", "own", "--step",
                 "Show|bot telegram show --show-token"})
                .code,
            0);
  auto own = run({"cluster", "runbook", "run", "own"});
  EXPECT_EQ(own.code, 0) << own.out;
  EXPECT_NE(own.out.find(kTokenSecret), std::string::npos) << own.out;
}

TEST_F(ChatChannelTest, TheChatCannotExportOrImportTheRegistry) {
  seed({"alpha"});
  startWorker();
  const std::string bundle = home_.file("bundle.enc");
  ASSERT_EQ(run({"config", "export", "--out", bundle, "--password", "bundle-pass"}).code, 0);
  cluster::Service service(store());
  ASSERT_TRUE(service.SetLockerPassword("secret-pass"));  // an import would replace it
  const cluster::Registry before = store().Load().value();
  const std::string leaked = dataDir() + "/bot/telegram/leak.enc";
  const std::pair<std::string, std::string> cases[] = {
      {"config export --out " + leaked + " --password p4ss", "config export"},
      {"export " + leaked + " --password p4ss", "config export"},
      {"config import " + bundle + " --password bundle-pass --replace", "config import"},
      {"import --in " + bundle + " --password bundle-pass", "config import"},
  };
  for (const auto& [line, refused] : cases) {
    const std::string got = reply(line);
    EXPECT_TRUE(got.starts_with("🔴 <b>")) << got;
    EXPECT_TRUE(got.ends_with("</b>  <i>exit 2</i>\n<pre>running `" + refused +
                              "` from bot channel is blocked</pre>"))
        << got;
  }
  EXPECT_FALSE(base::fs::exists(leaked));
  const cluster::Registry after = store().Load().value();
  EXPECT_EQ(after.locker, before.locker);
  EXPECT_EQ(after.telegram, before.telegram);
  EXPECT_EQ(after.clusters, before.clusters);
}

TEST_F(ChatChannelTest, TheChatNamesNoFileOfThisMachine) {
  seed({"alpha"});
  startWorker();
  const std::string existing = home_.file("bashrc");
  ASSERT_TRUE(base::fs::replaceFile(existing, "the operator's own\n"));
  const std::string fresh = home_.file("fresh.csv");
  const std::string secret = home_.file("secret.key");
  ASSERT_TRUE(base::fs::replaceFile(secret, "key material\n"));
  // One line per kind of option that names a local file, read or written.
  const std::pair<std::string, std::string> cases[] = {
      {"tarvik cluster graph --out " + fresh + " alpha", "cluster graph --out"},
      {"tarvik cluster p95 alpha --iface eth0 --graph --out " + fresh, "cluster p95 --out"},
      {"cluster bootstrap alpha --agent-bin " + secret, "cluster bootstrap --agent-bin"},
      {"cluster agent update alpha --agent-bin " + secret, "cluster agent update --agent-bin"},
      {"cluster bootstrap alpha --key-passphrase-file " + secret,
       "cluster bootstrap --key-passphrase-file"},
      {"cluster connect --name beta --host 10.9.9.9 --user x --key-path " + secret + " --skip-check",
       "cluster connect --key-path"},
      {"cluster connect --name beta --host 10.9.9.9 --user x --key-passphrase-file " + secret,
       "cluster connect --key-passphrase-file"},
      {"cluster set-auth alpha --key-path " + secret, "cluster set-auth"},
      {"cluster ping alpha --key-passphrase-file " + secret, "cluster ping --key-passphrase-file"},
      {"cluster software scan alpha --key-passphrase-file " + secret,
       "cluster software scan --key-passphrase-file"},
      {"cluster backup target add --name t --type sftp --sftp-host 10.9.9.9 --sftp-user x --sftp-key " +
           secret,
       "cluster backup target add --sftp-key"},
      {"cluster schedule add --from " + secret, "cluster schedule add --from"},
      {"cluster runbook add --from " + secret, "cluster runbook add --from"},
  };
  for (const auto& [line, what] : cases) EXPECT_EQ(reply(line), refusedReply(line, what));
  // The report export is nothing but a file of this machine: the chat may
  // not run it at all, and hears why.
  const std::string report_refusal =
      "running `cluster report export` from bot channel is blocked: the report is written to a "
      "file of this machine; export it from the terminal";
  for (const std::string& line :
       {"cluster report export --format csv --out " + existing, "cluster report export --out=" + fresh}) {
    EXPECT_EQ(reply(line), "🔴 <b>" + line + "</b>  <i>exit 2</i>\n<pre>" + report_refusal + "</pre>");
  }

  // Work the chat makes runs with the same refusal wherever it runs.
  const std::string task = "cluster report export --out " + fresh;
  EXPECT_NE(reply("cluster schedule add --name exp --mode brannoc --cmd '" + task + "' --every 1m")
                .find("Task added: "),
            std::string::npos);
  makeDue();
  auto due = run({"cluster", "schedule", "run-due"});
  EXPECT_NE(due.out.find(report_refusal), std::string::npos)
      << due.out;

  EXPECT_EQ(readAll(existing), "the operator's own\n");
  EXPECT_FALSE(base::fs::exists(fresh));
  const cluster::Registry after = store().Load().value();
  ASSERT_EQ(after.clusters.size(), 1u);
  EXPECT_EQ(after.clusters[0].key_path, "");
  EXPECT_TRUE(cluster::Service(store()).BackupListTargets().value().empty());
  // The terminal names its files as before.
  auto own = run({"cluster", "report", "export", "--format", "csv", "--out", fresh});
  EXPECT_EQ(own.code, 0) << own.err;
  EXPECT_TRUE(base::fs::exists(fresh));
}

TEST_F(ChatChannelTest, TheChatDoesNotChangeWhereTheOperatorsWorkGoes) {
  seed({"n1"});
  startWorker();
  ASSERT_EQ(run({"cluster", "schedule", "add", "--name", "op-db", "--mode", "shell", "--cluster", "n1",
                 "--cmd", "mysql --password=OPSECRET1 -e 'select 1'", "--every", "24h"})
                .code,
            0);
  ASSERT_EQ(run({"cluster", "schedule", "add", "--name", "op-any", "--mode", "shell", "--cmd", "uptime",
                 "--every", "24h"})
                .code,
            0);
  const cluster::Registry before = store().Load().value();
  const std::string tasks = readAll(tasksFile());
  const std::pair<std::string, std::string> cases[] = {
      {"cluster connect --name n1 --host 127.0.0.1 --port 2299 --user x --auth password --password p "
       "--store-password --force --skip-check",
       "cluster connect --force"},
      {"cluster add --name N1 --host 127.0.0.9 --user x --force=true --skip-check", "cluster connect --force"},
      {"cluster set-auth n1 --auth password --password p --store-password", "cluster set-auth"},
      {"cluster passwd n1 --insecure-host-key on", "cluster set-auth"},
      {"cluster use n1", "cluster use"},
      {"connect n1", "cluster use"},
      {"cluster disconnect n1", "cluster disconnect"},
      {"cluster schedule rm op-db", "cluster schedule rm"},
      {"cluster scheduler ' DEL ' OP-ANY", "cluster schedule rm"},
  };
  for (const auto& [line, what] : cases) {
    const std::string got = reply(line);
    EXPECT_TRUE(got.ends_with("</b>  <i>exit 2</i>\n<pre>running `" + what + "` from bot channel is blocked</pre>"))
        << got;
  }
  // A name that exists is not taken over without --force either.
  EXPECT_NE(reply("cluster connect --name n1 --host 127.0.0.1 --port 2299 --user x --auth password "
                  "--password p --skip-check")
                .find("already exists"),
            std::string::npos);
  // A new node is added, and the operator's work stays where it was.
  const std::string added = reply(
      "cluster connect --name n2 --host 127.0.0.2 --port 2299 --user x --auth password --password p "
      "--skip-check");
  EXPECT_NE(added.find("Connected \"n2\""), std::string::npos) << added;
  EXPECT_EQ(added.find("Active cluster"), std::string::npos) << added;
  const cluster::Registry after = store().Load().value();
  EXPECT_EQ(after.active_cluster_id, before.active_cluster_id);
  ASSERT_EQ(after.clusters.size(), 2u);
  EXPECT_EQ(after.clusters[0], before.clusters[0]);
  EXPECT_EQ(readAll(tasksFile()), tasks);
  // The chat's own task it may remove, and the settings its help teaches it
  // may change on any node.
  EXPECT_NE(reply("cluster schedule add --name mine --mode brannoc --cmd 'cluster list' --every 1h")
                .find("Task added"),
            std::string::npos);
  EXPECT_TRUE(reply("cluster schedule rm mine").starts_with("🟢"));
  EXPECT_TRUE(reply("alerts set n1 --ram 91 --disk 92").starts_with("🟢"));
  EXPECT_EQ(store().Load().value().clusters[0].alerts.ram_warn_percent, 91);
}

TEST_F(ChatChannelTest, TheChatCannotChangeWhomTheBotAnswersOrAsWhichBot) {
  startWorker();
  const cluster::Telegram before = store().Load().value().telegram;
  const std::string line = "bot telegram set --token 999999:other-bots-token --allow 999";
  EXPECT_EQ(reply(line), refusedReply("bot telegram set --token *** --allow 999", "bot telegram set"));
  // The worker still answers the operator, as the same bot.
  EXPECT_NE(reply("bot telegram show").find("Enabled:"), std::string::npos);
  EXPECT_EQ(store().Load().value().telegram, before);
}

TEST_F(ChatChannelTest, TheChatReadsNoSecretOfTheOperatorsWork) {
  startWorker();
  const std::string bundle = home_.file("bundle.enc");
  ASSERT_EQ(run({"cluster", "schedule", "add", "--name", "exporter", "--mode", "brannoc", "--cmd",
                 "config export --out " + bundle + " --password Walnut-Orbit-9", "--every", "1m"})
                .code,
            0);
  ASSERT_EQ(run({"cluster", "schedule", "add", "--name", "shower", "--mode", "brannoc", "--cmd",
                 "bot telegram show --show-token", "--every", "1m"})
                .code,
            0);
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "nightly", "--name", "nightly", "--step",
                 "Export|config export --out " + bundle + " --password=Walnut-Orbit-9"})
                .code,
            0);
  // The scheduler worker runs both; the token the task printed is masked
  // in its log, and in every other file of the data directory.
  makeDue();
  ASSERT_EQ(run({"cluster", "schedule", "start", "--interval", "5s"}).code, 0);
  const std::string log = schedulerDir() + "/daemon.log";
  ASSERT_TRUE(eventually([&] {
    const std::string text = readAll(log);
    return text.find("task shower ok") != std::string::npos &&
           text.find("task exporter ") != std::string::npos;
  })) << readAll(log);
  ASSERT_EQ(run({"cluster", "schedule", "stop"}).code, 0);
  EXPECT_EQ(readAll(log).find(kTokenSecret), std::string::npos) << readAll(log);
  EXPECT_NE(readAll(log).find("Token:        ***"), std::string::npos) << readAll(log);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readAll(entry.path().string()).find(kTokenSecret), std::string::npos) << entry.path();
  }

  for (const char* line : {"cluster schedule ls", "cluster changes", "cluster schedule logs",
                           "cluster runbook show nightly", "cluster runbook ls", "bot telegram logs"}) {
    const std::size_t before = server_.sent().size();
    const std::string got = reply(line);
    EXPECT_EQ(got.find("Walnut-Orbit-9"), std::string::npos) << line << "\n" << got;
    const std::vector<Sent> sent = server_.sent();
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].text.find(kTokenSecret), std::string::npos) << line << "\n" << sent[i].text;
    }
  }
  EXPECT_NE(reply("cluster schedule ls").find("--password ***"), std::string::npos);
  EXPECT_NE(reply("cluster changes").find("--password ***"), std::string::npos);
  EXPECT_NE(reply("cluster runbook show nightly").find("--password=***"), std::string::npos);
  EXPECT_NE(reply("cluster schedule logs").find("task shower ok"), std::string::npos);
  // The terminal reads them masked too, and the worker's log without the
  // token a task printed, though it is no option's value.
  EXPECT_EQ(run({"cluster", "schedule", "ls"}).out.find("Walnut-Orbit-9"), std::string::npos);
  EXPECT_NE(run({"cluster", "schedule", "ls"}).out.find("--password ***"), std::string::npos);
  const std::string logs = run({"cluster", "schedule", "logs"}).out;
  EXPECT_EQ(logs.find(kTokenSecret), std::string::npos) << logs;
  EXPECT_NE(logs.find("Token:        ***"), std::string::npos) << logs;
}

// The command a task runs is split at any Unicode space, and so is a quoted
// word of it that is run in turn; what the chat reads of it is masked by
// the same split.
TEST_F(ChatChannelTest, ATaskSecretAfterAnyWordSpaceIsMaskedForTheChat) {
  startWorker();
  const std::pair<const char*, const char*> cases[] = {
      {"\u00a0", "--password"}, {"\u2003", "--password"}, {"\u202f", "--password"},
      {"\u3000", "--password"}, {"\t", "--password"},     {"\u00a0", "--sftp-password"},
      {"\u3000", "--token"},
  };
  std::vector<std::string> secrets;
  for (const auto& [sep, option] : cases) {
    const std::string secret = "SepSecret-" + std::to_string(secrets.size() + 1) + "x";
    const std::string name = "sep" + std::to_string(secrets.size() + 1);
    // A task that adds a runbook: the step is a quoted word of its command.
    auto add = run({"cluster", "schedule", "add", "--name", name, "--mode", "brannoc", "--cmd",
                    "cluster runbook add --id " + name + " --name " + name +
                        " --step 'Unlock|locker unlock " + option + sep + secret + "'",
                    "--every", "1h"});
    ASSERT_EQ(add.code, 0) << add.err;
    secrets.push_back(secret);
  }
  for (const char* line : {"cluster schedule ls", "cluster change-history"}) {
    const std::string got = reply(line);
    for (const auto& secret : secrets) {
      EXPECT_EQ(got.find(secret), std::string::npos) << line << "\n" << got;
    }
    std::size_t masked = 0;
    for (auto at = got.find("***"); at != std::string::npos; at = got.find("***", at + 3)) ++masked;
    EXPECT_EQ(masked, secrets.size()) << line << "\n" << got;
  }
}

TEST_F(ChatChannelTest, FilesAChatLineMakesByItselfAreSentFromAPrivateDirectoryAndRemoved) {
  cluster::Registry reg = cluster::newRegistry();
  reg.clusters.push_back(testing::loopbackNode("clu_a", "web1"));
  ASSERT_TRUE(store().Save(reg));
  auto history = history::NetworkStore::NewNetworkStore(dataDir());
  const base::Time now = base::Time::fromSystem(std::chrono::system_clock::now());
  for (int minutes : {30, 20, 10}) {
    ASSERT_TRUE(history.Append("clu_a", {now.add(-std::chrono::minutes(minutes)), {{"eth0", 100, 50}}}));
  }
  // The worker runs where it was started, with its own temporary root.
  testing::TempDir work, tmp;
  const std::size_t polls = server_.calls().size();
  auto set = run({"bot", "telegram", "set", "--token", kToken, "--allow", std::to_string(kUser)},
                 {{"TARVIK_TELEGRAM_API_BASE", server_.base()}, {"TMPDIR", tmp.path()}}, work.path());
  ASSERT_EQ(set.code, 0) << set.err;
  server_.waitForCalls(polls + 1);

  auto sent = say(kUser, kUser, "tarvik cluster p95 web1 --graph --range 1d eth0", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(unescape(sent[0].text).find("P95:     "), std::string::npos) << sent[0].text;
  EXPECT_EQ(sent[1].method, "sendPhoto");
  EXPECT_EQ(sent[1].file_name, "web1-eth0-1d.png");
  EXPECT_TRUE(sent[1].photo.starts_with("\x89PNG"));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tarvik

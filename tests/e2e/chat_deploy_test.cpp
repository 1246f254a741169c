// The chat against a real sshd. A deployment asked for in the chat runs no
// program of this machine: it takes the agent already built, or is
// refused, and never runs the agent build of the worker's working
// directory (the sshd lets the deployment get as far as the build). What
// the chat may run is a grant: stored work it makes runs with stored
// work's refusals as the terminal's does, it starts and stops no worker of
// this machine, not even through an agent update's bot restart, and it
// changes no trigger that it did not set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "base/path.h"
#include "base/process.h"
#include "bot_e2e_fixture.h"
#include "cli/scheduler_daemon.h"
#include "cluster/service.h"
#include "sshd_e2e_fixture.h"
#include "support/ports.h"
#include "stored_work_fixture.h"

namespace tarvik {
namespace {

class ChatDeployTest : public SshdE2ETest {
 protected:
  ~ChatDeployTest() override {
    for (pid_t p : cli::discoverTelegramBotPIDs(config())) ::kill(p, SIGKILL);
  }
  FakeBotApi server_{kToken};
};

TEST_F(ChatDeployTest, ADeploymentFromTheChatBuildsNoAgentHere) {
  // A working directory whose agent build would leave a mark.
  const std::string work = home_.file("work");
  const std::string marker = home_.file("built");
  ASSERT_TRUE(base::fs::mkdirAll(work + "/cmd/tarvik-agent"));
  std::ofstream(work + "/cmd/tarvik-agent/build.sh") << "touch '" << marker << "'\nexit 1\n";
  const std::size_t polls = server_.calls().size();
  auto set = run({"bot", "telegram", "set", "--token", kToken, "--allow", std::to_string(kUser)},
                 {{"TARVIK_TELEGRAM_API_BASE", server_.base()}}, work);
  ASSERT_EQ(set.code, 0) << set.err;
  server_.waitForCalls(polls + 1);
  for (const char* line :
       {"cluster bootstrap n1", "cluster agent update n1", "cluster agent ' UPGRADE ' n1"}) {
    const std::size_t before = server_.sent().size();
    server_.pushMessage(kUser, kUser, line);
    auto sent = server_.waitForSent(before + 1, std::chrono::seconds(120));
    ASSERT_GT(sent.size(), before) << line;
    const std::string got = unescape(sent[before].text);
    EXPECT_EQ(got.find("build agent"), std::string::npos) << line << ": " << got;
    if (got.find("exit 2") != std::string::npos) {
      EXPECT_NE(
          got.find("no agent is built beside this tool, and this channel builds none; deploy from "
                   "the terminal: tarvik cluster "),
          std::string::npos)
          << got;
    }
  }
  EXPECT_FALSE(base::fs::exists(marker));
}

using namespace std::chrono_literals;
using testing::readAll;

class ChatGrantTest : public SshdE2ETest {
 protected:
  ~ChatGrantTest() override {
    for (pid_t p : cli::discoverTelegramBotPIDs(config())) ::kill(p, SIGKILL);
    run({"cluster", "schedule", "stop"});
  }
  std::string dataDir() const { return home_.file("data"); }
  std::string tasksFile() const { return dataDir() + "/scheduler/tasks.json"; }

  pid_t startWorker() {
    const std::size_t polls = server_.calls().size();
    auto set = run({"bot", "telegram", "set", "--token", kToken, "--allow", std::to_string(kUser)},
                   {{"TARVIK_TELEGRAM_API_BASE", server_.base()}});
    EXPECT_EQ(set.code, 0) << set.err;
    server_.waitForCalls(polls + 1);
    return botPid();
  }
  std::string reply(const std::string& line) {
    const std::size_t before = server_.sent().size();
    server_.pushMessage(kUser, kUser, line);
    auto sent = server_.waitForSent(before + 1, std::chrono::seconds(60));
    EXPECT_EQ(sent.size(), before + 1) << line;
    return sent.size() > before ? unescape(sent[before].text) : "";
  }
  static std::string refusedReply(const std::string& line, const std::string& what) {
    return testing::chatRefusedReply(line, what);
  }
  // Makes every stored task due at once, under the task file's lock.
  void makeDue() { testing::makeTasksDue(store(), tasksFile()); }
  std::vector<pid_t> schedulers() { return cli::discoverSchedulerPIDs(cluster::Service(store())); }
  pid_t botPid() const {
    return static_cast<pid_t>(std::atoi(readAll(dataDir() + "/bot/telegram/bot.pid").c_str()));
  }

  FakeBotApi server_{kToken};
};

constexpr const char* kNested = "run `cluster runbook run` in a standalone terminal session";

TEST_F(ChatGrantTest, StoredWorkTheChatMadeRunsNoRunbookAsTheTerminalsDoesNot) {
  startWorker();
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "rbop2", "--name", "rbop2", "--step",
                 "Tag|cluster tag add n1 --tags ran"})
                .code,
            0);
  ASSERT_EQ(run({"cluster", "schedule", "add", "--name", "ot1", "--mode", "brannoc", "--cmd",
                 "cluster runbook run rbop2", "--every", "1m"})
                .code,
            0);
  EXPECT_NE(reply("cluster schedule add --name ct1 --mode brannoc --cmd 'cluster runbook run "
                  "rbop2' --every 1m")
                .find("Task added: "),
            std::string::npos);
  EXPECT_NE(
      reply("cluster runbook add --id rbchat --name rbchat --step 'Nest|cluster runbook run rbop2' "
            "--step 'Self|cluster runbook run rbchat'")
          .find("Runbook added: rbchat"),
      std::string::npos);

  makeDue();
  auto due = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(due.code, 1) << due.out << due.err;
  for (const char* task : {"ot1 (", "ct1 ("}) {
    const auto at = due.out.find(task);
    ASSERT_NE(at, std::string::npos) << due.out;
    const auto header_end = due.out.find('\n', at);
    EXPECT_TRUE(due.out.substr(at, header_end - at).ends_with(" -> exit 2")) << due.out;
    EXPECT_EQ(due.out.substr(header_end + 1, std::string_view(kNested).size()), kNested) << due.out;
  }
  // Typed in the chat, the runbook runs; its steps are stored work.
  const std::string book = reply("cluster runbook run rbchat");
  EXPECT_NE(book.find("1. Nest -> exit 2\n" + std::string(kNested)), std::string::npos) << book;
  EXPECT_NE(book.find("2. Self -> exit 2\n" + std::string(kNested)), std::string::npos) << book;
  auto book_here = run({"cluster", "runbook", "run", "rbchat"});
  EXPECT_NE(book_here.out.find("1. Nest -> exit 2\n" + std::string(kNested)), std::string::npos)
      << book_here.out;
  EXPECT_TRUE(store().Load().value().clusters.at(0).tags.empty());
  // The runbook itself runs where it is typed.
  EXPECT_EQ(run({"cluster", "runbook", "run", "rbop2"}).code, 0);
  const auto tags = store().Load().value().clusters.at(0).tags;
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], "ran");
}

TEST_F(ChatGrantTest, TheChatStartsAndStopsNoWorkerOfThisMachine) {
  auto started = run({"cluster", "schedule", "start", "--interval", "5s"});
  ASSERT_EQ(started.code, 0) << started.err;
  const std::vector<pid_t> scheduler = schedulers();
  ASSERT_EQ(scheduler.size(), 1u);
  const pid_t bot = startWorker();
  const std::pair<std::string, std::string> cases[] = {
      {"cluster schedule stop", "cluster schedule stop"},
      {"cluster scheduler ' STOP '", "cluster schedule stop"},
      {"tarvik cluster schedule start --interval 1s", "cluster schedule start"},
      {"cluster scheduler Start", "cluster schedule start"},
      {"bot telegram disable", "bot telegram disable"},
      {"bot tg ' DISABLE '", "bot telegram disable"},
      {"bot TG restart", "bot telegram restart"},
  };
  for (const auto& [line, what] : cases) EXPECT_EQ(reply(line), refusedReply(line, what));
  EXPECT_EQ(schedulers(), scheduler);
  EXPECT_TRUE(base::process::running(bot));
  EXPECT_TRUE(store().Load().value().telegram.enabled);
  EXPECT_NE(reply("bot telegram show").find("Enabled:"), std::string::npos);

  // A backup plan from the chat is recorded and left to the operator's
  // scheduler, which it does not start.
  ASSERT_EQ(run({"cluster", "schedule", "stop"}).code, 0);
  ASSERT_TRUE(schedulers().empty());
  auto target =
      run({"cluster", "backup", "target", "add", "--name", "t1", "--type", "sftp", "--sftp-host",
           "127.0.0.1", "--sftp-user", user(), "--sftp-port", port(), "--sftp-password", "pw"});
  ASSERT_EQ(target.code, 0) << target.err;
  const std::string plan =
      reply("cluster backup plan add --name p1 --cluster n1 --target t1 --path /tmp --every 6h");
  EXPECT_NE(plan.find("Backup plan added: p1"), std::string::npos) << plan;
  EXPECT_NE(plan.find("The plan runs when the operator's scheduler runs"), std::string::npos)
      << plan;
  EXPECT_TRUE(schedulers().empty());
  EXPECT_NE(run({"cluster", "schedule", "status"}).out.find("running: false"), std::string::npos);
  EXPECT_EQ(cluster::Service(store()).BackupListPlans().value().size(), 1u);
}

TEST_F(ChatGrantTest, TheChatChangesNoTriggerItDidNotSet) {
  addDownNode();
  startWorker();
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "rbop", "--name", "rbop", "--step",
                 "L|cluster list"})
                .code,
            0);
  ASSERT_EQ(
      run({"cluster", "runbook-trigger", "set", "n1", "--enabled", "--runbook-id", "rbop"}).code,
      0);
  const cluster::RunbookTrigger before = store().Load().value().clusters.at(0).runbook_trigger;
  for (const char* line : {"cluster runbook-trigger set n1 --enabled=false",
                           "cluster runbook-trigger ' SET ' n1 --runbook-id rbchat"}) {
    EXPECT_EQ(reply(line), refusedReply(line, "cluster runbook-trigger set"));
  }
  EXPECT_EQ(store().Load().value().clusters.at(0).runbook_trigger, before);
  // One nobody has set the chat sets, and then it is the chat's to change.
  EXPECT_TRUE(
      reply("cluster runbook-trigger set down --enabled --runbook-id rbop").starts_with("🟢"));
  EXPECT_TRUE(reply("cluster runbook-trigger set down --enabled=false").starts_with("🟢"));
  const cluster::RunbookTrigger mine = store().Load().value().clusters.at(1).runbook_trigger;
  EXPECT_FALSE(mine.enabled);
  EXPECT_EQ(mine.origin, "chat");
  // The terminal changes either.
  EXPECT_EQ(run({"cluster", "runbook-trigger", "set", "n1", "--enabled=false"}).code, 0);
}

// An agent update restarts the bot worker afterwards, which is `bot
// telegram restart` under another name: from the chat, and from stored work
// the chat made wherever that runs, the worker is left as it is. The chat's
// update deploys the agent built beside the tool.
class ChatAgentUpdateTest : public ChatGrantTest {
 protected:
  void SetUp() override {
    ChatGrantTest::SetUp();
    if (IsSkipped()) return;
    if (!base::fs::exists(
            base::path::join({base::path::dir(testing::tarvikBinary()), "tarvik-agent"}))) {
      GTEST_SKIP() << "no agent is built beside the tool (sanitized builds link none)";
    }
    agent_port_ = std::to_string(testing::freePort());
  }
  void TearDown() override {
    if (agent_port_.empty()) return;
    (void)run({"cluster", "exec", "n1", "--",
               "kill -9 $(cat ~/.tarvik/run/agent.pid) 2>/dev/null; rm -rf ~/.tarvik; true"});
  }
  std::string agent_port_;
};

constexpr std::string_view kBotLeft =
    "agent update: bot not restarted: this channel starts and stops no worker of this machine; "
    "restart it with tarvik bot telegram restart";

TEST_F(ChatAgentUpdateTest, TheChatsUpdatesLeaveTheBotWorkerAndTheTerminalsRestartsIt) {
  auto boot = run({"cluster", "bootstrap", "n1", "--listen", "127.0.0.1:" + agent_port_,
                   "--agent-bin", testing::agentBinary()});
  ASSERT_EQ(boot.code, 0) << boot.err << boot.out;
  const pid_t bot = startWorker();
  ASSERT_GT(bot, 0);

  const std::string typed = reply("cluster agent update n1");
  EXPECT_NE(typed.find("Agent updated for \"n1\""), std::string::npos) << typed;
  EXPECT_NE(typed.find(kBotLeft), std::string::npos) << typed;
  EXPECT_NE(reply("cluster schedule add --name cu --mode brannoc --cmd 'cluster agent update n1' "
                  "--every 1m")
                .find("Task added: "),
            std::string::npos);
  makeDue();
  auto due = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(due.code, 0) << due.out << due.err;
  EXPECT_NE(due.out.find("Agent updated for \"n1\""), std::string::npos) << due.out;
  EXPECT_NE(due.out.find(kBotLeft), std::string::npos) << due.out;
  EXPECT_EQ(botPid(), bot);
  EXPECT_TRUE(base::process::running(bot));

  auto here = run({"cluster", "agent", "update", "n1", "--agent-bin", testing::agentBinary()});
  ASSERT_EQ(here.code, 0) << here.err << here.out;
  const pid_t restarted = botPid();
  EXPECT_NE(restarted, bot);
  EXPECT_NE(here.out.find("Telegram bot daemon restarted (pid " + std::to_string(restarted) + ")"),
            std::string::npos)
      << here.out;
  EXPECT_EQ(here.err.find("not restarted"), std::string::npos) << here.err;
}

}  // namespace
}  // namespace tarvik

// What the bot worker keeps: each bot's updates taken once across token
// switches, and the chat's origin on the work its lines make.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bot_e2e_fixture.h"
#include "cli/scheduler_daemon.h"
#include "cluster/service.h"

namespace tarvik {
namespace {

constexpr const char* kOtherToken = "535353:other-Secret_token";

class BotStateTest : public BotE2ETest {
 protected:
  ~BotStateTest() override {
    for (pid_t p : cli::discoverSchedulerPIDs(cluster::Service(store()))) ::kill(p, SIGKILL);
  }
  // Sends "help" to the bot of that token in a chat of its own and waits
  // for the reply.
  void line(const char* token) {
    const std::int64_t chat = ++last_chat_;
    const std::size_t before = server_.sent().size();
    server_.pushMessageTo(token, kUser, chat, "help");
    ASSERT_GT(server_.waitForSent(before + 1, std::chrono::seconds(20)).size(), before)
        << "no reply in chat " << chat;
  }
  void switchTo(const char* token) {
    auto set = tg({"bot", "telegram", "set", "--token", token, "--allow", std::to_string(kUser)});
    ASSERT_EQ(set.code, 0) << set.err;
  }

  std::int64_t last_chat_ = 1000;
};

TEST_F(BotStateTest, ASwitchToAnotherBotAndBackRunsNoLineTwice) {
  server_.addBot(kOtherToken);
  switchTo(kToken);  // starts the worker
  line(kToken);
  switchTo(kOtherToken);
  line(kToken);  // ends the poll in hand: the last batch of the first bot
  line(kOtherToken);
  switchTo(kToken);
  line(kOtherToken);  // the last batch of the other bot
  line(kToken);       // answered after anything the switch back took again

  std::map<std::int64_t, int> replies;
  for (const auto& sent : server_.sent()) ++replies[sent.chat_id];
  ASSERT_EQ(replies.size(), 5u);
  for (const auto& [chat, count] : replies) EXPECT_EQ(count, 1) << "chat " << chat;
  const std::vector<const char*> answered_by{kToken, kToken, kOtherToken, kOtherToken, kToken};
  const auto sent = server_.sent();
  ASSERT_EQ(sent.size(), answered_by.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].token, answered_by[i]) << i;
  // Each bot's offset is kept on a line of its own, by the bot's id.
  const std::string offsets = testing::readAll(dataDir() + "/bot/telegram/offset");
  EXPECT_NE(offsets.find("424242 "), std::string::npos) << offsets;
  EXPECT_NE(offsets.find("535353 "), std::string::npos) << offsets;
  EXPECT_EQ(offsets.find("Secret"), std::string::npos) << offsets;
}

// The scheduler task of a backup plan added from the chat runs with the
// chat's refusals, as every other work made there.
TEST_F(BotStateTest, ABackupPlanAddedFromTheChatMakesItsTaskWithTheChatsOrigin) {
  auto node = run({"cluster", "connect", "--name", "n1", "--host", "127.0.0.1", "--port", "9",
                   "--user", "x", "--auth", "password", "--password", "x", "--skip-check"});
  ASSERT_EQ(node.code, 0) << node.err;
  auto target = run({"cluster", "backup", "target", "add", "--name", "offsite", "--type", "sftp",
                     "--sftp-host", "127.0.0.1", "--sftp-user", "u", "--sftp-password", "p"});
  ASSERT_EQ(target.code, 0) << target.err;
  // A running scheduler is not started again by the plan.
  auto scheduler = run({"cluster", "schedule", "start", "--interval", "5s"});
  ASSERT_EQ(scheduler.code, 0) << scheduler.err;
  switchTo(kToken);  // starts the worker
  auto reply = say(kUser, kUser, "cluster backup plan add --name nightly --target offsite --path /etc");
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_NE(reply[0].text.find("Scheduler task: backup-"), std::string::npos) << reply[0].text;
  auto tasks = cluster::Service(store()).SchedulerList().value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].name.starts_with("backup-")) << tasks[0].name;
  EXPECT_EQ(tasks[0].origin, "chat");
}

}  // namespace
}  // namespace tarvik

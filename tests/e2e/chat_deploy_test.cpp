// A deployment asked for in the chat runs no program of this machine: it
// takes the agent already built, or is refused, and never runs the agent
// build of the worker's working directory. Against a real sshd, so that
// the deployment would get as far as the build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "bot_e2e_fixture.h"
#include "sshd_e2e_fixture.h"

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
  for (const char* line : {"cluster bootstrap n1", "cluster agent update n1", "cluster agent ' UPGRADE ' n1"}) {
    const std::size_t before = server_.sent().size();
    server_.pushMessage(kUser, kUser, line);
    auto sent = server_.waitForSent(before + 1, std::chrono::seconds(120));
    ASSERT_GT(sent.size(), before) << line;
    const std::string got = unescape(sent[before].text);
    EXPECT_EQ(got.find("build agent"), std::string::npos) << line << ": " << got;
    if (got.find("exit 2") != std::string::npos) {
      EXPECT_NE(got.find("no agent is built beside this tool, and this channel builds none; deploy from "
                         "the terminal: tarvik cluster "),
                std::string::npos)
          << got;
    }
  }
  EXPECT_FALSE(base::fs::exists(marker));
}

}  // namespace
}  // namespace tarvik

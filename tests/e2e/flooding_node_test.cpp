// A node whose login shell writes without end: every command that reads a
// remote step's output itself stops at that step's bound, with a message
// that says so, and never holds more than the bound.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "sshd_e2e_fixture.h"
#include "support/agent_fixture.h"

namespace tarvik {
namespace {

// Far below what the flood reaches in the commands' time limits (GBs). A
// sanitized tarvik keeps what it frees in quarantine (256 MB) as well.
#if defined(TARVIK_SANITIZED)
constexpr long kMostResidentKiB = 600 * 1024;
#else
constexpr long kMostResidentKiB = 200 * 1024;
#endif

class FloodingNodeTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    SshdE2ETest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    account_ = testing::TempUser::create(&why);
    if (!account_) GTEST_SKIP() << why;
    auto r = run({"cluster", "connect", "--name", "f1", "--host", "127.0.0.1", "--port", port(),
                  "--user", account_->name(), "--key-path", shared().sshd->clientKeyPath()});
    ASSERT_EQ(r.code, 0) << r.err;
    // An agent on record (that does not answer) makes drift probe the node.
    cluster::Registry reg = store().Load().value();
    for (auto& node : reg.clusters) {
      node.agent.installed = true;
      node.agent.listen_address = "127.0.0.1";
      node.agent.port = 1;
    }
    ASSERT_TRUE(store().Save(reg));
    // From now on every command's login shell floods before it runs.
    const std::string profile =
        std::string(::getpwnam(account_->name().c_str())->pw_dir) + "/.profile";
    std::ofstream(profile) << "yes 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'\n";
    ASSERT_EQ(::chmod(profile.c_str(), 0644), 0);
  }

  std::unique_ptr<testing::TempUser> account_;
};

TEST_F(FloodingNodeTest, RemoteStepsStopAtTheirBound) {
  const std::vector<std::vector<std::string>> commands = {
      {"cluster", "software", "scan", "f1"},
      {"cluster", "repo-tunnel", "status", "f1"},
      {"cluster", "drift", "f1"},
      {"cluster", "agent", "update", "f1", "--agent-bin", testing::agentBinary()},
  };
  for (const auto& args : commands) {
    auto r = run(args);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_NE((r.out + r.err).find("output cut: the node sent more than "), std::string::npos)
        << what << ": " << r.code << "\n"
        << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    EXPECT_LT(r.max_rss_kb, kMostResidentKiB) << what;
    EXPECT_LT(r.out.size() + r.err.size(), std::size_t{64} << 10) << what;
  }
}

}  // namespace
}  // namespace tarvik

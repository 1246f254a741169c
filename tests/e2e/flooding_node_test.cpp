// A node whose login shell writes without end: every command that reads a
// remote step's output itself stops at that step's bound, with a message
// that says so, and never holds more than the bound.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "sshd_e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/tmux.h"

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

// The dashboard runs the same steps in its own long-lived process: the
// console's drift stops at the step's bound as the command line's does.
TEST_F(FloodingNodeTest, ConsoleDriftStopsAtItsBound) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  testing::TmuxSession s(160, 40, {testing::tarvikBinary(), "tui", "--interval", "1m"},
                         {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(s.waitText("Session Header")) << s.screen();
  s.keys({"t"});
  ASSERT_TRUE(s.waitText("state: ACTIVE")) << s.screen();
  s.tmux({"send-keys", "-t", "0", "-l", "--", "cluster drift f1"});
  s.keys({"Enter"});
  ASSERT_TRUE(s.waitText(": cluster drift f1", std::chrono::seconds(40))) << s.screen();
  EXPECT_NE(s.screen().find("output cut: the node sent more than"), std::string::npos)
      << s.screen();
  const long peak = s.programPeakResidentKiB();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMostResidentKiB) << peak;
  s.keys({"Escape"});
  ASSERT_TRUE(s.waitText("state: STANDBY")) << s.screen();
  s.keys({"q"});
  EXPECT_EQ(s.waitExit(), "0") << s.screen();
}

}  // namespace
}  // namespace tarvik

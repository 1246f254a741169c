// `cluster stats --once` against our agent over real, pinned TLS.
#include <atomic>

#include "e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/counting_proxy.h"
#include "support/node_record.h"

namespace tarvik {
namespace {

class StatsTest : public E2ETest {};

TEST_F(StatsTest, OnceReadsTheAgentAndPrintsText) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c = testing::loopbackNode("clu_a", "local");
  c.agent = agentRecordFor(agent);
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  ASSERT_TRUE(store().Save(reg));

  auto text = run({"cluster", "stats", "--once", "--cpu-warn", "50"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Time: ")) << text.out;
  EXPECT_NE(text.out.find("\nHost: "), std::string::npos);
  EXPECT_NE(text.out.find("\nCPU:  "), std::string::npos);
  EXPECT_NE(text.out.find("\nDISK"), std::string::npos) << text.out;

  auto json = run({"--json", "cluster", "stats", "local"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"host\": {"), std::string::npos) << json.out;

  // A wrong pin never reaches the agent's API, and names the command that
  // pins a redeployed agent's certificate.
  reg.clusters[0].agent.tls_fingerprint = std::string(64, '0');
  ASSERT_TRUE(store().Save(reg));
  auto pinned = run({"cluster", "stats", "--once"});
  EXPECT_EQ(pinned.code, 1);
  EXPECT_TRUE(pinned.err.starts_with("cluster stats: ")) << pinned.err;
  EXPECT_NE(pinned.err.find("agent TLS: fingerprint mismatch; if the node's agent was redeployed, "
                            "pin its new certificate with tarvik cluster agent adopt-auth local\n"),
            std::string::npos)
      << pinned.err;
  // Drift tells the same cause and way out, not a bare "unreachable".
  auto drift = run({"cluster", "drift", "local"});
  EXPECT_NE(drift.out.find("[CRIT] agent: agent is unreachable: Get "), std::string::npos)
      << drift.out;
  EXPECT_NE(drift.out.find(": agent TLS: fingerprint mismatch; if the node's agent was redeployed, "
                           "pin its new certificate with tarvik cluster agent adopt-auth local\n"),
            std::string::npos)
      << drift.out << drift.err;
}

// A pin that another process of this workstation records while a read is on
// its way (an update that has just replaced the agent) is used: the read
// asks the registry once more before it names adopt-auth.
TEST_F(StatsTest, APinRecordedWhileTheReadIsOnItsWayIsUsed) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c = testing::loopbackNode("clu_a", "local");
  c.agent = agentRecordFor(agent);
  const std::string served_pin = c.agent.tls_fingerprint;
  c.agent.tls_fingerprint = std::string(64, '0');
  std::atomic<bool> recorded{false};
  // The new pin lands as the read's first connection opens, before the
  // agent's certificate reaches the tool.
  testing::CountingProxy relay(agent.port(), [&]() -> testing::ClientFilter {
    if (!recorded.exchange(true)) {
      auto now = store().Load().value();
      now.clusters[0].agent.tls_fingerprint = served_pin;
      EXPECT_TRUE(store().Save(now));
    }
    return [](const char* data, std::size_t n) { return std::string(data, n); };
  });
  c.agent.port = relay.port();
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  ASSERT_TRUE(store().Save(reg));

  auto r = run({"cluster", "stats", "--once"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(recorded.load());
  EXPECT_EQ(r.err.find("adopt-auth"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarvik

// `cluster drift` against our agent over pinned TLS on a node reached
// through the real sshd: the agent stopped is a critical issue until it is
// acknowledged; the baseline before it is set.
#include "sshd_e2e_fixture.h"
#include "support/agent_fixture.h"

namespace tarvik {
namespace {

// The inherited fixture supplies a registry with one node, and pointAt ties that node to an agent
// the test can stop.
class DriftTest : public SshdE2ETest {
 protected:
  void pointAt(const testing::AgentProcess& agent) {
    cluster::Registry reg = store().Load().value();
    // Index 0 is used below, so the registry must hold this one node and no other.
    ASSERT_EQ(reg.clusters.size(), 1u);
    // Only the agent record is replaced; the rest of the node stays as it was loaded.
    reg.clusters[0].agent = agentRecordFor(agent);
    ASSERT_TRUE(store().Save(reg));
  }
};

TEST_F(DriftTest, StoppedAgentThenAcked) {
  auto agent = std::make_unique<testing::AgentProcess>();
  if (!agent->failure().empty()) GTEST_SKIP() << "agent did not start: " << agent->failure();
  pointAt(*agent);

  auto baseline = run({"cluster", "drift", "baseline", "show", "n1"});
  EXPECT_EQ(baseline.code, 0) << baseline.err;
  EXPECT_EQ(baseline.out, "enabled=false set_at=- agent=- software=-\n");

  auto up = run({"cluster", "drift", "n1"});
  EXPECT_EQ(up.code, 0) << up.out << up.err;
  // The start and the end are compared separately, which leaves the text inside the parentheses
  // open.
  EXPECT_TRUE(up.out.starts_with("Drift report for n1 (")) << up.out;
  EXPECT_TRUE(up.out.ends_with(")\nNo drift detected\n")) << up.out;

  // The registry still names the agent, so the next report finds it configured but not answering.
  agent->stop();
  auto down = run({"cluster", "drift", "n1"});
  EXPECT_EQ(down.code, 1) << down.err;
  EXPECT_TRUE(down.out.ends_with(")\n[CRIT] agent: agent is unreachable\n")) << down.out;
  // No node is named here, yet the report still has to include the issue of the only one.
  auto json = run({"--json", "cluster", "drift"});
  EXPECT_EQ(json.code, 1) << json.err;
  EXPECT_NE(json.out.find("\"kind\": \"agent\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"level\": \"crit\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"message\": \"agent is unreachable\""), std::string::npos) << json.out;

  auto ack = run({"cluster", "drift", "ack", "n1", "--kind", "agent"});
  EXPECT_EQ(ack.code, 0) << ack.err;
  EXPECT_TRUE(ack.out.starts_with("Acked agent until ")) << ack.out;
  // The agent is still down, so the acknowledgement alone brings the exit code from 1 back to 0.
  auto acked = run({"cluster", "drift", "n1"});
  EXPECT_EQ(acked.code, 0) << acked.out << acked.err;
  EXPECT_TRUE(acked.out.ends_with(")\nNo drift detected\n")) << acked.out;
  auto acked_json = run({"--json", "cluster", "drift", "n1"});
  EXPECT_EQ(acked_json.code, 0);
  // An acknowledged issue is left out of the JSON altogether, so not even its key appears.
  EXPECT_EQ(acked_json.out.find("\"kind\""), std::string::npos) << acked_json.out;
}

}  // namespace
}  // namespace tarvik

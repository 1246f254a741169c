// Agent calls of transport ipfabric: through the node's pooled SSH
// connection (a real sshd) to our agent on the node's loopback.
#include <gtest/gtest.h>

#include "agent_test_support.h"
#include "cluster/normalize.h"
#include "ssh_fixture.h"

namespace tarvik::net {
namespace {

using namespace std::chrono_literals;

// Gives each test a node whose agent is reached over SSH: the agent runs as a local process, its
// settings are put into node_, and a real sshd plays the node. Tests change node_ first and then
// call save(), because the calls look the node up by its registered name.
class AgentTunnelTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    home_.write(".ssh/known_hosts", hostLine());
    ASSERT_EQ(agent_.failure(), "");
    node_ = node();
    node_.transport = "ipfabric";
    cluster::Cluster from_agent = cluster::AgentServiceHarness::nodeFor(agent_);
    // Only the agent settings are copied; the SSH settings stay those of the sshd fixture.
    node_.agent = from_agent.agent;
  }
  void save() {
    cluster::Registry reg = cluster::newRegistry();
    reg.clusters.push_back(node_);
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  base::Context ctx_ = base::Context::withTimeout(base::Context::background(), 20s);
  tarvik::testing::AgentProcess agent_;
  cluster::Cluster node_;
};

TEST_F(AgentTunnelTest, PingAndStatsThroughTheTunnel) {
  save();
  auto ping = service_.PingAgent(ctx_, "local");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_TRUE(ping->reachable) << ping->error;
  EXPECT_EQ(ping->status_code, 200);
  EXPECT_EQ(ping->endpoint, "https://127.0.0.1:" + std::to_string(agent_.port()) + "/api/v1/ping");
  EXPECT_EQ(ping->version, "v0.2.0");
  auto stats = service_.AgentStatsTyped(ctx_, "local");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->host.os, "linux");
  // Both calls went over the one pooled connection, which is still there.
  auto pooled = service_.acquireTunnelClient(ctx_, node_);
  ASSERT_TRUE(pooled);
  EXPECT_TRUE((*pooled)->alive());
}

TEST_F(AgentTunnelTest, NoReplyDropsThePooledConnection) {
  node_.agent.port = 1;  // nothing listens there on the node
  save();
  // Held across the failing call so that the same connection can be examined afterwards.
  auto pooled = service_.acquireTunnelClient(ctx_, node_);
  ASSERT_TRUE(pooled) << pooled.error().message();
  auto stats = service_.AgentStatsTyped(ctx_, "local");
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().message().starts_with("Get \"https://127.0.0.1:1/api/v1/stats\": "))
      << stats.error().message();
  EXPECT_FALSE((*pooled)->alive());
  auto fresh = service_.acquireTunnelClient(ctx_, node_);
  ASSERT_TRUE(fresh);
  // pooled still holds the old client, so its address cannot have been reused and a different
  // pointer means a new connection.
  EXPECT_NE(fresh->get(), pooled->get());
}

}  // namespace
}  // namespace tarvik::net

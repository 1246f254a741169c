// The sampler against our agent over pinned TLS, in-process at a short
// interval: a node read well, one whose agent is gone, one without agent.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/fs.h"
#include "bot/sampler.h"
#include "cluster/normalize.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"
#include "support/agent_fixture.h"
#include "support/temp_dir.h"

namespace tarvik::bot {
namespace {

// The fixture runs a cluster service on a store in a temporary directory, with the master key
// variable held unset. Members are built in declaration order and the constructor depends on that:
// tmp_ must exist before service_ opens a file in it, no_key_ must apply before the store is
// created, and log_ writes into log_out_.
class SamplerAgentTest : public ::testing::Test {
 protected:
  SamplerAgentTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        service_(cluster::Store::NewStore(tmp_.file("data/clusters.enc")).value()) {
    // The test reads rates back through this same store, while it opens availability and capacity
    // through stores of its own on the same data directory.
    service_.AttachNetworkStore(std::make_shared<history::NetworkStore>(
        history::NetworkStore::NewNetworkStore(service_.DataDir())));
  }
  void seed(const testing::AgentProcess& agent, const testing::AgentProcess& gone) {
    cluster::Registry reg = cluster::newRegistry();
    const struct {
      const char* id;
      const char* name;
      std::optional<cluster::AgentInstall> agent;
    } nodes[] = {{"clu_a", "alive", testing::agentRecordFor(agent)},
                 {"clu_d", "down", testing::agentRecordFor(gone)},
                 {"clu_p", "plain", std::nullopt}};
    for (const auto& n : nodes) {
      cluster::Cluster c;
      c.id = n.id;
      c.name = n.name;
      c.host = "127.0.0.1";
      c.port = 1;  // no SSH: the VM listing fails at once
      c.user = "ops";
      c.auth_method = "key";
      // Only "alive" and "down" get an agent record; "plain" keeps the field unset, and the test
      // expects no history of any kind for it.
      if (n.agent) c.agent = *n.agent;
      reg.clusters.push_back(c);
    }
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  std::string historyFile(const char* kind, const char* id) {
    return service_.DataDir() + "/history/" + kind + "/" + id + ".jsonl";
  }

  testing::TempDir tmp_;
  testing::ScopedEnv no_key_;
  cluster::Service service_;
  std::ostringstream log_out_;
  LineLog log_{log_out_};
};

TEST_F(SamplerAgentTest, FirstPassPrimesAndTheSecondWritesRates) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  // The second agent is started and then stopped, so "down" carries the record of a real agent
  // that no longer answers.
  testing::AgentProcess gone;
  if (!gone.failure().empty()) GTEST_SKIP() << "agent did not start: " << gone.failure();
  (void)gone.stop();
  seed(agent, gone);

  SamplerStates states;
  // The states are empty here, so this pass can store availability and disk sizes but has no
  // earlier counters to take a rate from.
  sampleOnce(base::Context::background(), service_, states, log_);
  const auto availability = history::AvailabilityStore::NewAvailabilityStore(service_.DataDir());
  const auto capacity = history::CapacityStore::NewCapacityStore(service_.DataDir());
  auto up = availability.Load("clu_a", {}).value();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(up[0].cluster_up);
  EXPECT_EQ(up[0].error, "");
  auto disks = capacity.Load("clu_a", {}).value();
  ASSERT_EQ(disks.size(), 1u);
  ASSERT_FALSE(disks[0].disks.empty());
  for (const auto& d : disks[0].disks) {
    EXPECT_GT(d.total_bytes, 0u);
    EXPECT_FALSE(d.mount.empty());
  }
  EXPECT_FALSE(base::fs::exists(historyFile("network", "clu_a")));

  auto down = availability.Load("clu_d", {}).value();
  ASSERT_EQ(down.size(), 1u);
  EXPECT_FALSE(down[0].cluster_up);
  EXPECT_FALSE(down[0].error.empty());
  // The log line names the node by its name, not its id, and repeats the error text stored in the
  // availability row.
  EXPECT_NE(log_out_.str().find("history sampler: down: " + down[0].error + "\n"),
            std::string::npos)
      << log_out_.str();
  // A node that could not be read gets an availability row and nothing else.
  EXPECT_FALSE(base::fs::exists(historyFile("capacity", "clu_d")));
  EXPECT_FALSE(base::fs::exists(historyFile("network", "clu_d")));
  for (const char* kind : {"network", "availability", "capacity"}) {
    EXPECT_FALSE(base::fs::exists(historyFile(kind, "clu_p"))) << kind;
  }

  // At a 200 ms interval, with the counters primed above, each pass writes
  // a network line; wait for two.
  auto ctx = base::Context::withCancel(base::Context::background());
  // The thread works on the same states the first pass filled, so its own first pass can already
  // compute rates. The test leaves states and log_ alone until the join.
  std::thread sampler(
      [&] { runHistorySampler(ctx, service_, std::chrono::milliseconds(200), states, log_); });
  std::vector<history::NetworkSnapshot> net;
  // Polls for at most 600 × 100 ms, about a minute, and stops as soon as two lines are there.
  for (int i = 0; i < 600 && net.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net = service_.NetworkStore()->Load("clu_a", {}).value();
  }
  // The sampler runs until its context is cancelled, so the cancel has to come before the join.
  ctx.cancel();
  sampler.join();
  ASSERT_GE(net.size(), 2u);
  ASSERT_FALSE(net[0].interfaces.empty());
  // The reads themselves cross the loopback interface between passes.
  bool loopback = false;
  for (const auto& s : net[1].interfaces) {
    EXPECT_GE(s.rx_mbps, 0) << s.interface;
    EXPECT_GE(s.tx_mbps, 0) << s.interface;
    if (s.interface == "lo") {
      loopback = true;
      EXPECT_GT(s.rx_mbps, 0);
    }
  }
  EXPECT_TRUE(loopback);
  // One row comes from the direct pass and one from each of the two or more timed passes: 1 + 2 =
  // 3.
  EXPECT_GE(availability.Load("clu_d", {}).value().size(), 3u);
}

}  // namespace
}  // namespace tarvik::bot

// `cluster agent status`, the built tool itself, from hosts our agent has
// never served, 50 ms away, while a flood in a network namespace rotates
// through 65,536 IPv6 /48s, so that none of its sources is ever penalised:
// the tool is known by the tag in its ClientHello.
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "net/netns_flood_support.h"
#include "support/counting_proxy.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

class AgentFloodStatusTest : public E2ETest {};

TEST_F(AgentFloodStatusTest, AFreshToolIsAnsweredBesideAFloodOfManySites) {
  std::string skipped = cluster::netns::inNetworkNamespace([&] {
    testing::AgentProcess agent({.listen_addr = "[::]:0"});
    ASSERT_EQ(agent.failure(), "");
    // A node each run, each through a relay from a /64 of its own.
    constexpr int kRuns = 40;
    std::vector<std::unique_ptr<testing::CountingProxy>> relays;
    cluster::Registry reg = cluster::newRegistry();
    for (int i = 0; i < kRuns; ++i) {
      relays.push_back(std::make_unique<testing::CountingProxy>(agent.port(), 50ms,
                                                                cluster::netns::freshOperator(i)));
      cluster::Cluster c =
          testing::loopbackNode("clu_" + std::to_string(i), "n" + std::to_string(i));
      c.agent = agentRecordFor(agent);
      c.agent.port = relays.back()->port();
      reg.clusters.push_back(c);
    }
    reg.active_cluster_id = reg.clusters.front().id;
    ASSERT_TRUE(store().Save(reg));

    using Flood = cluster::netns::RotatingFlood;
    Flood flood(agent.port(), {.family = Flood::Family::kIPv6Sites, .rate = 1000});
    ASSERT_TRUE(cluster::netns::opened(flood, 4500)) << flood.opens();
    int answered = 0;
    std::string misses;
    for (int i = 0; i < kRuns; ++i) {
      auto r = run({"cluster", "agent", "status", "n" + std::to_string(i)});
      if (r.code == 0 && r.out.find(" OK ") != std::string::npos) {
        ++answered;
      } else {
        misses +=
            "\n" + std::to_string(i) + ": exit " + std::to_string(r.code) + ": " + r.out + r.err;
      }
    }
    std::printf("[ tool, fresh, 65,536 /48s ] %d of %d answered\n", answered, kRuns);
    EXPECT_GE(answered, 38) << misses;
  });
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
}

}  // namespace
}  // namespace tarvik

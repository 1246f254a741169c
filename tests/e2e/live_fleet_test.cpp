// The live fleet view in tmux: three nodes (our agent over pinned TLS behind
// a counting relay, a node without agent, a node whose agent port is
// closed), its keys, and its 5 s cycle, which runs only while the view is
// open.
#include <sstream>

#include "e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/counting_proxy.h"
#include "support/ports.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

using testing::TmuxSession;

bool mentions(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

// The screen line holding `text`, or "".
std::string lineWith(const std::string& screen, std::string_view text) {
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);) {
    if (mentions(line, text)) return line;
  }
  return "";
}

// The table row of the node `name` (the header names the active node too).
std::string rowOf(const std::string& screen, std::string_view name) {
  return lineWith(screen, "   " + std::string(name) + " ");
}

std::size_t rowAt(const std::string& screen, std::string_view name) {
  const std::string row = rowOf(screen, name);
  return row.empty() ? std::string::npos : screen.find(row);
}

class LiveFleetE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(LiveFleetE2ETest, ThreeNodesKeysAndTheFiveSecondCycle) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  testing::CountingProxy proxy(agent.port());

  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster alpha = testing::loopbackNode("clu_a", "alpha");
  alpha.agent = agentRecordFor(agent);
  alpha.agent.port = proxy.port();
  cluster::Cluster bravo = testing::loopbackNode("clu_b", "bravo");
  cluster::Cluster charlie = testing::loopbackNode("clu_c", "charlie");
  charlie.agent = agentRecordFor(agent);
  charlie.agent.port = testing::freePort();  // nothing listens there
  reg.clusters = {charlie, alpha, bravo};
  reg.active_cluster_id = alpha.id;
  ASSERT_TRUE(store().Save(reg));

  // The node's own reads come once a minute: after the first, every
  // request through the relay is the live view's.
  auto s = std::make_unique<TmuxSession>(
      120, 40, std::vector<std::string>{testing::tarvikBinary(), "tui", "--interval", "1m"},
      std::map<std::string, std::string>{
          {"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"TZ", "UTC"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  EXPECT_EQ(proxy.connections(), 1);

  s->keys({"L"});
  ASSERT_TRUE(s->waitText("live: 3 clusters")) << s->screen();
  std::string screen = s->screen();
  EXPECT_TRUE(mentions(screen, "sorted by cpu · page 1/1 · 3 clusters · refresh every 5s"))
      << screen;
  EXPECT_TRUE(mentions(rowOf(screen, "bravo"), "unreachable: agent not installed")) << screen;
  EXPECT_TRUE(mentions(rowOf(screen, "charlie"), "unreachable: ")) << screen;
  EXPECT_FALSE(mentions(rowOf(screen, "alpha"), "unreachable")) << screen;
  EXPECT_TRUE(mentions(screen, "fleet avg: cpu ")) << screen;
  EXPECT_TRUE(mentions(screen, "reachable 1/3")) << screen;
  EXPECT_EQ(proxy.connections(), 3);  // two samples of the one reachable node

  const std::pair<const char*, const char*> sorts[] = {
      {"2", "sorted by ram"}, {"3", "sorted by net"}, {"4", "sorted by p95"},
      {"5", "sorted by disk"}, {"1", "sorted by cpu"}};
  for (const auto& [key, want] : sorts) {
    s->keys({key});
    ASSERT_TRUE(s->waitText(want)) << key << "\n" << s->screen();
  }

  // The reachable node leads; the unreachable ones follow in name order.
  screen = s->screen();
  EXPECT_LT(rowAt(screen, "alpha"), rowAt(screen, "bravo")) << screen;
  EXPECT_LT(rowAt(screen, "bravo"), rowAt(screen, "charlie")) << screen;
  // "end" selects the last row; pinning it lifts it above bravo.
  s->keys({"End", "Enter"});
  ASSERT_TRUE(s->waitText("live: pinned charlie")) << s->screen();
  screen = s->screen();
  EXPECT_TRUE(mentions(rowOf(screen, "charlie"), "⚑")) << screen;
  EXPECT_LT(rowAt(screen, "charlie"), rowAt(screen, "alpha")) << screen;
  s->keys({"Home", "Enter"});
  ASSERT_TRUE(s->waitText("live: unpinned charlie")) << s->screen();
  s->keys({"NPage", "Enter"});
  ASSERT_TRUE(s->waitText("live: pinned alpha")) << s->screen();
  screen = s->screen();
  EXPECT_TRUE(mentions(rowOf(screen, "alpha"), "⚑")) << screen;
  EXPECT_FALSE(mentions(rowOf(screen, "charlie"), "⚑")) << screen;
  EXPECT_TRUE(mentions(screen, "page 1/1")) << screen;

  // The next collection comes by itself.
  ASSERT_TRUE(s->waitScreen([&](const std::string&) { return proxy.connections() >= 5; }))
      << proxy.connections();

  // After leaving, the pending tick starts nothing.
  s->keys({"o"});
  ASSERT_TRUE(s->waitText("mode: overview")) << s->screen();
  const int seen = proxy.connections();
  EXPECT_FALSE(s->waitScreen([&](const std::string&) { return proxy.connections() > seen; },
                             std::chrono::milliseconds(6500)))
      << proxy.connections();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

}  // namespace
}  // namespace tarvik

// The bot's usage, traffic, graph and p95 replies from the worker process,
// with our agent over pinned TLS, seeded network history and the user's
// lock engaged (these replies only read, so the lock does not refuse them).
#include "bot_e2e_fixture.h"
#include "cluster/service.h"
#include "history/network_store.h"
#include "support/node_record.h"
#include "support/png_image.h"

namespace tarvik {
namespace {

class BotUsageE2ETest : public BotE2ETest {
 protected:
  // web1 (active) and edge read `agent`; down reads an agent that stopped.
  void seedNodes(const testing::AgentProcess& agent, const testing::AgentProcess& stopped) {
    cluster::Registry reg = cluster::newRegistry();
    const struct {
      const char* id;
      const char* name;
      const testing::AgentProcess& agent;
    } nodes[] = {{"clu_w", "web1", agent}, {"clu_e", "edge", agent}, {"clu_d", "down", stopped}};
    for (const auto& n : nodes) {
      cluster::Cluster c = testing::loopbackNode(n.id, n.name);
      c.agent = agentRecordFor(n.agent);
      reg.clusters.push_back(c);
    }
    reg.active_cluster_id = "clu_w";
    ASSERT_TRUE(store().Save(reg));
  }
  // wan0 (and a busier, virtual lo): one sample 3 h back, two in the last
  // 5 minutes. The worker's sampler adds samples of the machine's own
  // interfaces after its first 30 s; they hold no wan0, and these rates
  // stay far above the machine's, so the figures below do not move.
  void seedHistory(const std::string& id) {
    auto history = history::NetworkStore::NewNetworkStore(dataDir());
    const base::Time now = base::Time::fromSystem(std::chrono::system_clock::now());
    const struct {
      base::Duration ago;
      double rx, tx;
    } samples[] = {{std::chrono::hours(3), 50000, 0},
                   {std::chrono::minutes(3), 1000, 2000},
                   {std::chrono::minutes(1), 3000, 500}};
    for (const auto& s : samples) {
      ASSERT_TRUE(
          history.Append(id, {now.add(-s.ago), {{"lo", 90000, 90000}, {"wan0", s.rx, s.tx}}}));
    }
  }
  // Every accepted reply to `text`: a help request follows it, and what
  // came before the help message belongs to `text`.
  std::vector<Sent> replies(const std::string& text) {
    const std::size_t before = server_.sent().size();
    server_.pushMessage(kUser, kUser, text);
    server_.pushMessage(kUser, kUser, "/help");
    std::vector<Sent> got;
    EXPECT_TRUE(eventually([&] {
      auto sent = server_.sent();
      if (sent.size() <= before || !sent.back().text.starts_with("✻")) return false;
      got.assign(sent.begin() + static_cast<long>(before), sent.end() - 1);
      return true;
    })) << text;
    return got;
  }
};

// Every example of the bot's help, on a registered node, is read as the
// command it shows: done, or an error of that node.
TEST_F(BotUsageE2ETest, EveryExampleOfTheHelpIsReadAsWritten) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  testing::AgentProcess gone;
  if (!gone.failure().empty()) GTEST_SKIP() << "agent did not start: " << gone.failure();
  (void)gone.stop();
  seedNodes(agent, gone);
  seedHistory("clu_w");
  startWorker();
  for (const char* line : {
           "cluster list",
           "cluster show web1",
           "cluster ping web1 --agent",
           "cluster stats web1",
           "usage web1",
           "traffic web1 1h",
           "graph web1 1d",
           "alerts set web1 --net-mbps 300 --ram 90 --disk 90",
           "alerts set web1 --net-sustain-enabled=true --net-sustain-mbps 500 --net-sustain-mins 60 "
           "--net-sustain-include net0 --net-sustain-exclude backup",
           "alert-vm check web1",
           "kvm list --cluster web1",
           "lxd top --cluster web1",
           "cluster p95 --iface lo --range 1d web1",
           "cluster traffic --range 1d web1",
           "cluster usage --range 1h web1",
       }) {
    const auto got = replies(line);
    ASSERT_FALSE(got.empty()) << line;
    const std::string first = unescape(got[0].text);
    // Never a usage error: exit 2, or a word the line did not mean.
    for (const char* wrong :
         {"<i>exit 2</i>", "unknown command", "usage:", "cluster not found", "not defined", "invalid"}) {
      EXPECT_EQ(first.find(wrong), std::string::npos) << line << ": " << first;
    }
  }
  // A node that is not registered is named.
  const auto missing = replies("cluster traffic --range 1d n3");
  ASSERT_FALSE(missing.empty());
  EXPECT_NE(unescape(missing[0].text).find("cluster \"n3\" not found"), std::string::npos)
      << missing[0].text;
}

TEST_F(BotUsageE2ETest, RepliesWhileTheLockIsEngaged) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  testing::AgentProcess gone;
  if (!gone.failure().empty()) GTEST_SKIP() << "agent did not start: " << gone.failure();
  (void)gone.stop();
  seedNodes(agent, gone);
  seedHistory("clu_w");
  seedHistory("clu_e");
  startWorker();
  cluster::Service service(store());
  ASSERT_TRUE(service.SetLockerPassword("secret-pass"));
  ASSERT_TRUE(service.LockNow());

  // usage alone: the active node, live, in pieces the server accepts.
  auto usage = replies("usage");
  ASSERT_FALSE(usage.empty());
  EXPECT_TRUE(usage[0].text.starts_with(
      "🟢 <b>usage web1</b>  <i>live</i>\n<pre>Cluster: web1 (live)\nHost:    "))
      << usage[0].text;
  std::string body;
  for (const auto& m : usage) {
    EXPECT_EQ(m.method, "sendMessage");
    body += unescape(preText(m.text));
  }
  for (const char* want :
       {"\n── Network ──\nP95 2.95 Gbps · max 3.00 Gbps · avg 2.50 Gbps  (2 samples)\n",
        "uplink: wan0 (avg max(Rx,Tx): 2.50 Gbps)\n", "\n── Top by CPU ──\n", "── Top by RAM ──\n",
        "\n── Top folders (/) ──\n"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n---\n" << body;
  }

  const std::string traffic =
      "🟢 <b>traffic edge</b>  <i>last 24h</i>\n<pre>range:   last 24h\nsamples: 3\nP95:     "
      "45.30 Gbps\n"
      "max:     50.00 Gbps\navg:     18.33 Gbps\nuplink:  wan0 (avg 18.33 Gbps)\n</pre>";
  for (const char* text : {"traffic edge 1d", "cluster traffic edge 1d", "TRAFFIC 1d edge"}) {
    auto got = replies(text);
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_EQ(got[0].text, traffic) << text;
  }

  const struct {
    const char* text;
    const char* head;
  } ranges[] = {
      {"traffic --range=month",
       "🟢 <b>traffic web1</b>  <i>last 30d</i>\n<pre>range:   last 30d\nsamples: 3\n"},
      {"traffic --range=",
       "🟢 <b>traffic web1</b>  <i>all time</i>\n<pre>range:   all time\nsamples: 3\n"},
      {"traffic", "🟢 <b>traffic web1</b>  <i>last 1h</i>\n<pre>range:   last 1h\nsamples: 2\n"},
  };
  for (const auto& c : ranges) {
    auto got = replies(c.text);
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_TRUE(got[0].text.starts_with(c.head)) << c.text << "\n" << got[0].text;
  }

  const struct {
    const char* text;
    const char* want;
  } red[] = {
      {"traffic --range=week", "🔴 <b>traffic</b>\n<pre>invalid range \"week\"</pre>"},
      {"p95", "🔴 <b>p95</b>\n<pre>iface is required (example: p95 eth0 30d)</pre>"},
      {"p95 -x eth0", "🔴 <b>p95</b>\n<pre>cluster \"-x\" not found</pre>"},
      {"graph nowhere", "🔴 <b>graph</b>\n<pre>cluster \"nowhere\" not found</pre>"},
  };
  for (const auto& c : red) {
    auto got = replies(c.text);
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0].text, c.want) << c.text;
  }

  auto graph = replies("graph");
  ASSERT_EQ(graph.size(), 1u);
  EXPECT_EQ(graph[0].method, "sendPhoto");
  EXPECT_EQ(graph[0].file_name, "web1-1d.png");
  EXPECT_EQ(graph[0].parse_mode, "HTML");
  EXPECT_EQ(graph[0].text,
            "📈 <b>web1</b>  <i>last 24h</i>\nP95: 45.30 Gbps · max: 50.00 Gbps · avg: 18.33 Gbps · "
            "3 samples");
  testing::PngImage image(graph[0].photo);
  EXPECT_TRUE(image.ok());
  EXPECT_GT(image.width(), 0);

  auto p95 = replies("p95 wan0 edge 1d");
  ASSERT_EQ(p95.size(), 1u);
  EXPECT_EQ(p95[0].method, "sendPhoto");
  EXPECT_EQ(p95[0].file_name, "edge-wan0-1d.png");
  EXPECT_EQ(p95[0].text,
            "📈 <b>P95 edge</b>  <i>last 24h</i>\niface: wan0\n"
            "P95: 45.30 Gbps · max: 50.00 Gbps · avg: 18.33 Gbps · 3 samples");
  EXPECT_TRUE(testing::PngImage(p95[0].photo).ok());
  auto month = replies("p95 --iface=wan0 edge");
  ASSERT_EQ(month.size(), 1u);
  EXPECT_EQ(month[0].file_name, "edge-wan0-1mo.png");

  // A node whose agent is down: the snapshot's error, and no photo.
  auto down = replies("Graph down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].method, "sendMessage");
  EXPECT_TRUE(down[0].text.starts_with("🔴 <b>graph</b>\n<pre>live stats: ")) << down[0].text;

  server_.refusePhotos(1);
  auto refused = replies("graph edge");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].text.starts_with(
      "🔴 <b>graph</b>\n<pre>send failed: sendPhoto HTTP 400: {\"ok\":false,"))
      << refused[0].text;

  // Not one of the four: the runner has them, and its lock guard refuses
  // a cluster command.
  auto runner = replies("usages");
  ASSERT_EQ(runner.size(), 1u);
  EXPECT_TRUE(runner[0].text.starts_with("🔴 <b>usages</b>  <i>exit 2</i>\n<pre>"))
      << runner[0].text;
  EXPECT_NE(runner[0].text.find("unknown command \"usages\""), std::string::npos) << runner[0].text;
  runner = replies("cluster usages");
  ASSERT_EQ(runner.size(), 1u);
  EXPECT_TRUE(
      runner[0].text.starts_with("🔴 <b>cluster usages</b>  <i>exit 1</i>\n<pre>locker is enabled"))
      << runner[0].text;

  for (const auto& call : server_.calls()) {
    if (call.method != "sendPhoto") {
      EXPECT_NE(call.status, 400) << call.method;
    }
  }
}

}  // namespace
}  // namespace tarvik

/*
 * Runs evaluateSustainedNetAlerts against a real history store and a fixed clock, and checks which
 * alerts go out and what it remembers. A test sets the rule for node "web", writes samples by
 * minute, and calls evaluate(), which performs one round and hands back that round's alerts. The
 * state outlives the rounds: under a key such as "clu_web|eth0" it holds whether an episode is
 * active and when the last alert went out. Sample times are taken from the clock at the moment of
 * writing, so the order of filling and advancing matters.
 */
#include "bot/net_alerts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"

#include "alert_fixture.h"

namespace tarvik::bot {
namespace {

using std::chrono::minutes;

class NetAlertsTest : public AlertTest {
 protected:
  void SetUp() override { setPolicy({}); }

  // An enabled rule at 100 Mbps over 60 minutes unless changed.
  void setPolicy(const std::function<void(cluster::AlertPolicy&)>& change) {
    // Starts from the stored policy, so a filter or interface name set by an earlier call stays.
    // Only the four fields below return to their base values each time.
    cluster::AlertPolicy p = service_.GetAlertPolicy("web").value();
    p.net_sustain_enabled = true;
    p.net_sustain_mbps = 100;
    p.net_sustain_minutes = 60;
    p.net_sustain_cooldown_mins = 30;
    // SetUp passes an empty function, and calling one would throw.
    if (change) change(p);
    ASSERT_TRUE(service_.SetAlertPolicy("web", p));
  }
  // One sample a minute of `iface` from `from` to `to` (both included),
  // clock minutes relative to now.
  void fill(int from, int to, double mbps, const std::string& iface = "eth0") {
    // Both ends count, so fill(-53, 0, ...) writes 54 samples spanning 53 minutes.
    for (int m = from; m <= to; ++m) at(m, mbps, iface);
  }
  void at(int minute, double mbps, const std::string& iface = "eth0") {
    // Sending runs at half the receiving rate. An expected 150.0 therefore shows that the alert
    // reports neither the sum, 225, nor the sending rate, 75.
    history::NetworkSnapshot s{
        .timestamp = now().add(minutes(minute)),
        .interfaces = {{.interface = iface, .rx_mbps = mbps, .tx_mbps = mbps / 2}}};
    ASSERT_TRUE(store_->Append("clu_web", s));
  }
  std::vector<std::string> evaluate() {
    evaluateSustainedNetAlerts(service_, state_, log_, sink());
    return takeSent();
  }

  // Kept across evaluate() calls within a test, since episodes and cooldowns exist only between
  // rounds.
  NetAlertState state_;
};

// Nine tenths of 60 minutes is 54. Samples from -53 to 0 fall one minute short, and adding the one
// at -54 is enough.
TEST_F(NetAlertsTest, SpanMustCoverNineTenthsOfTheWindow) {
  fill(-53, 0, 150);
  EXPECT_TRUE(evaluate().empty());
  // Too short a span leaves no entry at all, which differs from false, the mark of an episode that
  // has ended.
  EXPECT_EQ(state_.active("clu_web|eth0"), std::nullopt);
  EXPECT_EQ(state_.lastSent("clu_web|eth0"), std::nullopt);

  at(-54, 150);
  auto sent = evaluate();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "🔴 <b>Sustained network alert (CRITICAL)</b>\n"
            "<b>Cluster:</b> web\n"
            "<b>Interface:</b> eth0\n"
            "<b>Condition:</b> ≥ 100.0 Mbps for 60 min\n"
            "<b>Observed:</b> min 150.0 · avg 150.0 · p95 150.0 · max 150.0 Mbps (55 samples)");
  EXPECT_EQ(state_.active("clu_web|eth0"), true);
  EXPECT_EQ(state_.lastSent("clu_web|eth0"), now());
}

TEST_F(NetAlertsTest, FiguresOfTheWindowAndAPointAtTheThreshold) {
  // Together with the two points below, 57 samples span 56 minutes, enough for the window.
  fill(-55, -1, 200);
  at(-56, 100);  // equal to the threshold: counts as above
  at(0, 400);
  at(-70, 10);  // before the window
  auto sent = evaluate();
  ASSERT_EQ(sent.size(), 1u);
  // 55 points of 200, one of 100 and one of 400: avg 11500/57.
  EXPECT_NE(sent[0].find("min 100.0 · avg 201.8 · p95 200.0 · max 400.0 Mbps (57 samples)"),
            std::string::npos)
      << sent[0];
}

TEST_F(NetAlertsTest, ALowSampleEndsTheEpisodeAndTheNextAlertsAtOnce) {
  // The cooldown is longer than the whole test, so the second alert can only come from a new
  // episode.
  setPolicy([](auto& p) { p.net_sustain_cooldown_mins = 120; });
  fill(-60, 0, 150);
  EXPECT_EQ(evaluate().size(), 1u);

  clock_->advance(minutes(1));
  at(0, 20);
  EXPECT_TRUE(evaluate().empty());
  EXPECT_EQ(state_.active("clu_web|eth0"), false);
  EXPECT_TRUE(state_.lastSent("clu_web|eth0").has_value());

  // An hour of high samples later, well inside the cooldown.
  fill(1, 61, 150);
  // The samples were written from minute 2 to minute 62 of the test, and the clock now moves to
  // 62. The low sample at minute 1 is 61 minutes old and has left the window.
  clock_->advance(minutes(61));
  EXPECT_EQ(evaluate().size(), 1u);
  EXPECT_EQ(state_.active("clu_web|eth0"), true);
}

TEST_F(NetAlertsTest, WithinAnEpisodeTheAlertRepeatsAfterTheCooldown) {
  setPolicy([](auto& p) { p.net_sustain_cooldown_mins = 0; });  // reads as 30
  // Written ahead to minute 70, so that every step up to minute 61 finds a full window of high
  // samples.
  fill(-60, 70, 150);
  const struct {
    int minute;
    // After the alert at minute 0 the next is due at 30, not at 29. Counting restarts there: 59 is
    // 29 minutes later and stays silent, 61 is 31 minutes later and alerts.
    std::size_t alerts;
  } steps[] = {{0, 1}, {1, 0}, {29, 0}, {30, 1}, {31, 0}, {59, 0}, {61, 1}};
  int at_minute = 0;
  for (const auto& step : steps) {
    // The steps are absolute minutes, so the clock advances by the difference.
    clock_->advance(minutes(step.minute - at_minute));
    at_minute = step.minute;
    EXPECT_EQ(evaluate().size(), step.alerts) << "minute " << step.minute;
  }
}

// The name is trimmed before use and wins over the exclude list that holds it. eth1 is just as
// busy but raises nothing, as only the named interface is looked at.
TEST_F(NetAlertsTest, ANamedInterfaceIgnoresTheFilters) {
  setPolicy([](auto& p) {
    p.net_sustain_iface = " eth0 ";
    p.net_sustain_exclude = {"eth0"};
  });
  fill(-60, 0, 150, "eth0");
  fill(-60, 0, 150, "eth1");
  auto sent = evaluate();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("<b>Interface:</b> eth0\n"), std::string::npos);
}

TEST_F(NetAlertsTest, CandidatesFilteredTrimmedAndSorted) {
  cluster::AlertPolicy p;
  p.net_sustain_include = {"eth", "bond"};
  p.net_sustain_exclude = {"eth9"};
  std::vector<history::NetworkSnapshot> snaps = {
      {.timestamp = now(),
       .interfaces = {{.interface = " eth1 "}, {.interface = "lo"}, {.interface = "bond0"}}},
      {.timestamp = now(),
       .interfaces = {{.interface = "eth0"}, {.interface = "eth9"}, {.interface = "  "}}},
  };
  // "eth" admits eth0 and eth1 without being a full name, "eth9" is taken out again, "lo" matches
  // no include entry, and the blank name is dropped.
  EXPECT_EQ(sustainedCandidateIfaces(snaps, p),
            (std::vector<std::string>{"bond0", "eth0", "eth1"}));
  p.net_sustain_iface = "\tbr0 ";
  // A named interface is the only candidate even though no snapshot contains it.
  EXPECT_EQ(sustainedCandidateIfaces(snaps, p), (std::vector<std::string>{"br0"}));
}

TEST_F(NetAlertsTest, StoredZerosReadAsTheDefaults) {
  setPolicy([](auto& p) {
    p.net_sustain_mbps = 0;
    p.net_sustain_minutes = 0;
  });
  // Sits on both default limits at once: 300 equals the threshold and 54 minutes is the shortest
  // span that counts.
  fill(-54, 0, 300);
  auto sent = evaluate();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("≥ 300.0 Mbps for 60 min"), std::string::npos) << sent[0];
}

TEST_F(NetAlertsTest, KeysThatLoseTheirPointsAreForgotten) {
  fill(-60, 0, 150, "eth0");
  fill(-60, 0, 150, "eth1");
  EXPECT_EQ(evaluate().size(), 2u);

  // eth1 stops being a candidate: both its entries go; eth0's stay.
  setPolicy([](auto& p) { p.net_sustain_exclude = {"eth1"}; });
  // eth0 is still high, but the clock has not moved since its alert, so the cooldown keeps it
  // silent.
  EXPECT_TRUE(evaluate().empty());
  EXPECT_EQ(state_.lastSent("clu_web|eth1"), std::nullopt);
  EXPECT_EQ(state_.active("clu_web|eth0"), true);

  // No snapshots in the window: active goes, lastSent stays.
  clock_->advance(minutes(120));
  EXPECT_TRUE(evaluate().empty());
  EXPECT_EQ(state_.active("clu_web|eth0"), std::nullopt);
  EXPECT_TRUE(state_.lastSent("clu_web|eth0").has_value());
}

TEST_F(NetAlertsTest, DisabledRuleOrNoStoreSendsNothing) {
  fill(-60, 0, 150);
  setPolicy([](auto& p) { p.net_sustain_enabled = false; });
  EXPECT_TRUE(evaluate().empty());
  // Enables the rule again, so that the detached store alone accounts for the silence that
  // follows.
  setPolicy({});
  service_.AttachNetworkStore(nullptr);
  EXPECT_TRUE(evaluate().empty());
  EXPECT_EQ(log_out_.str(), "");
}

// Histories are read side by side; the alerts and the log lines still come
// in the listed node order, each node's interfaces in byte order.
TEST_F(NetAlertsTest, ManyNodesAlertInRegistryOrder) {
  constexpr int kNodes = 20;
  ASSERT_TRUE(service_.updateRegistry([&](cluster::Registry& reg) -> base::Status {
    for (int n = 0; n < kNodes; ++n) {
      // Nodes are added from n20 down to n01, so their registration order differs from their name
      // order.
      cluster::Cluster c = testing::loopbackNode(fmt::format("clu_n{:02}", kNodes - n),
                                                 fmt::format("n{:02}", kNodes - n));
      // The first entry is "web", whose rule SetUp has enabled, so the new nodes get the same
      // rule.
      c.alerts = reg.clusters.front().alerts;
      reg.clusters.push_back(c);
    }
    return {};
  }));
  for (int id = 1; id <= kNodes; ++id) {
    if (id == 7) {
      // Unreadable: a directory where the file should be.
      ASSERT_TRUE(base::fs::mkdirAll(store_->Path(fmt::format("clu_n{:02}", id)), 0700));
      continue;
    }
    for (int m = -60; m <= 0; ++m) {
      // eth1 is listed before eth0, so byte order in the alerts has to come from sorting. The
      // rates identify their source: n05 has 205.0 on eth0 and 155.0 on eth1.
      history::NetworkSnapshot s{.timestamp = now().add(minutes(m)),
                                 .interfaces = {{.interface = "eth1", .rx_mbps = 150.0 + id},
                                                {.interface = "eth0", .rx_mbps = 200.0 + id}}};
      ASSERT_TRUE(store_->Append(fmt::format("clu_n{:02}", id), s));
    }
  }
  std::vector<std::string> expected;
  const auto listed = service_.List().value();
  for (const auto& c : listed.clusters) {
    // "web" has no samples in this test and the history of n07 cannot be read, so neither alerts.
    if (c.name == "web" || c.name == "n07") continue;
    const int id = std::stoi(c.name.substr(1));
    expected.push_back(fmt::format("{} eth0 {:.1f}", c.name, 200.0 + id));
    expected.push_back(fmt::format("{} eth1 {:.1f}", c.name, 150.0 + id));
  }
  ASSERT_EQ(expected.size(), 2u * (kNodes - 1));
  std::vector<std::string> got;
  for (const auto& html : evaluate()) {
    auto field = [&](std::string_view label) {
      const auto at = html.find(label) + label.size();
      return html.substr(at, html.find('\n', at) - at);
    };
    // Skips the four characters of the label. A node's rate is constant per interface, so p95
    // equals the rate written above.
    const auto p95 = html.find("p95 ") + 4;
    got.push_back(field("<b>Cluster:</b> ") + " " + field("<b>Interface:</b> ") + " " +
                  html.substr(p95, html.find(' ', p95) - p95));
  }
  EXPECT_EQ(got, expected);
  const std::string log = log_out_.str();
  // Position 0 means the log begins with this text. With the count of one line below, the
  // unreadable node is reported once and no other node is mentioned.
  EXPECT_EQ(log.find("net-alert worker: n07: refusing history file "), 0u) << log;
  EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
}

}  // namespace
}  // namespace tarvik::bot

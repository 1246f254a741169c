/*
 * Draws the network view from hand-built models and compares the text, mostly with the styling
 * removed so that columns can be matched exactly. Current rates come from the runtime part of the
 * model, while average, peak, usage and sparkline come from the history, and the two are joined by
 * interface name. Time is fixed, which makes the usage windows repeatable. Later tests go through
 * view and update to show that cached figures are computed again when the history changes.
 */
#include "monitor/view_network.h"

#include <gtest/gtest.h>

#include "monitor/clip.h"
#include "monitor/frame.h"
#include "monitor/plain_text.h"
#include "monitor/update.h"
#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

// Shared by the model's clock and the history points, so the 24h and 30d windows do not depend on
// when the test runs.
const base::Time kNow = base::Time::fromUnix(1'700'000'000);

// Whether a table line shows the interface.
bool listed(const std::string& view, std::string_view name) {
  for (const auto& l : lines(plain(view))) {
    // The blanks on both sides keep a short name such as lo from matching inside a longer one. The
    // heading of the details also names the interface and must not count as a table row.
    if (has(l, "  " + std::string(name) + " ") && !has(l, "Interface:")) return true;
  }
  return false;
}

// Starts without rates or history, which each test adds. A width of 202 goes with a content width
// of 200.
MonitorModel networkModel() {
  MonitorModel m;
  m.now = [] { return kNow; };
  m.has_cluster = true;
  m.cluster = {.id = "clu_1", .name = "eu-1", .host = "10.0.0.5", .port = 22, .user = "root"};
  m.view = View::network;
  m.history_range.label = "7d";
  m.width = 202;
  m.height = 60;
  return m;
}

// Points one second apart ending at kNow.
IfacePoints points(std::vector<std::pair<double, double>> rx_tx) {
  IfacePoints out;
  // Signed, because the offsets below are negative: three points lie at -2, -1 and 0 seconds. An
  // unsigned count would wrap round.
  const auto n = static_cast<std::int64_t>(rx_tx.size());
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back({.at = kNow.add(std::chrono::seconds(i - n + 1)),
                   .rx_mbps = rx_tx[static_cast<std::size_t>(i)].first,
                   .tx_mbps = rx_tx[static_cast<std::size_t>(i)].second});
  }
  return out;
}

TEST(NetworkViewTest, MetricTabs) {
  // The brackets take the place of the blanks round the name, so the line keeps its width when the
  // metric changes.
  EXPECT_EQ(metricTabs(GraphMetric::total), "metric:  RX   TX  [TOTAL]");
  EXPECT_EQ(metricTabs(GraphMetric::rx), "metric: [RX]  TX   TOTAL ");
  EXPECT_EQ(metricTabs(GraphMetric::tx), "metric:  RX  [TX]  TOTAL ");
}

TEST(NetworkViewTest, SearchFilterAndEmptyResult) {
  // "ETH" finds both eth0 and veth12, so case is ignored and a match may lie anywhere in the name.
  // The total counts the matches, 2 of 3 here, and an empty result still has page 1/1.
  const struct {
    const char* search;
    const char* status;
    std::vector<const char*> shown, hidden;
    bool none;
  } cases[] = {
      {"ETH", "search=\"ETH\" | page=1/1 | total_ifaces=2 | range=7d", {"eth0", "veth12"}, {"lo"}, false},
      {"zz", "search=\"zz\" | page=1/1 | total_ifaces=0 | range=7d", {}, {"eth0", "lo"}, true},
      {"", "search=\"\" | page=1/1 | total_ifaces=3 | range=7d", {"eth0", "veth12", "lo"}, {}, false},
  };
  for (const auto& c : cases) {
    auto m = networkModel();
    for (const char* n : {"eth0", "veth12", "lo"}) m.runtime.rates[n] = {.rx_mbps = 1};
    m.search_term = c.search;
    const std::string v = renderNetworkDashboard(m, 120);
    EXPECT_TRUE(has(plain(v), c.status)) << c.search << "\n" << plain(v);
    for (const char* n : c.shown) EXPECT_TRUE(listed(v, n)) << c.search << " " << n;
    for (const char* n : c.hidden) EXPECT_FALSE(listed(v, n)) << c.search << " " << n;
    EXPECT_EQ(has(v, "no interfaces matched current filter"), c.none) << c.search;
  }
}

TEST(NetworkViewTest, RowsFromHistoryOnlyAndCutNames) {
  auto m = networkModel();
  m.history["hist0"] = points({{1, 1}, {3, 3}});  // totals 2 and 6: avg 4, peak 6
  // Fourteen characters, while the column holds twelve: nine are kept and three dots follow.
  m.runtime.rates["enp0s31f6-long"] = {.rx_mbps = 5, .tx_mbps = 2.5};
  const std::string v = plain(renderNetworkDashboard(m, 200));
  // Sizes are in units of 1024, so the 500,000 bytes worked out below appear as 488.28 KiB.
  EXPECT_TRUE(has(v, "   iface              rx       tx    total      avg     peak     used graph"))
      << v;
  // 1 s x (2 + 6) / 2 Mbps = 500,000 bytes.
  EXPECT_TRUE(has(v, "   hist0            0.00     0.00     0.00     4.00     6.00 488.28 KiB "
                     "=@@@@@@@@@@@@@@@@@"))
      << v;
  // A live interface without history has zeros for average, peak and usage, and dots for its
  // graph.
  EXPECT_TRUE(has(v, ">  enp0s31f6...     5.00     2.50     7.50     0.00     0.00       0B "
                     ".................."))
      << v;
}

TEST(NetworkViewTest, MarkerPinAndLockedStatus) {
  auto m = networkModel();
  m.runtime.rates["eth0"] = {.rx_mbps = 9};
  m.runtime.rates["lo"] = {.rx_mbps = 1};
  // eth0 is in row 0, so this puts the marker on lo.
  m.cursor = 1;
  EXPECT_TRUE(has(plain(renderNetworkDashboard(m, 200)), ">  lo "));
  m.pinned_iface = "lo";
  m.history["lo"] = points({{1, 0}, {1, 0}});
  const std::string v = plain(renderNetworkDashboard(m, 200));
  // The pin's star replaces the cursor's arrow on the same row, and the status and details name
  // the pinned interface too.
  EXPECT_TRUE(has(v, "*  lo ")) << v;
  EXPECT_TRUE(has(v, "   eth0 ")) << v;
  EXPECT_TRUE(has(v, "range=7d | locked=lo")) << v;
  EXPECT_TRUE(has(v, "Interface: lo [locked]")) << v;
}

TEST(NetworkViewTest, SidebarFromContentWidth110) {
  const struct {
    int w;
    bool sidebar;
  } cases[] = {{109, false}, {110, true}, {150, true}};
  for (const auto& c : cases) {
    auto m = networkModel();
    m.width = c.w + 2;
    const std::string v = renderNetworkDashboard(m, c.w);
    EXPECT_EQ(has(v, "Tips & Activity"), c.sidebar) << c.w;
    // Below 110 there is one pane, two columns narrower than the content. From 110 on, the pane, a
    // gap of one column and the sidebar add up: 73 + 1 + 30 = 104, and at 150 columns 107 + 1 + 36
    // = 144.
    const int want = c.w == 109 ? 107 : c.w == 110 ? 73 + 1 + 30 : 107 + 1 + 36;
    EXPECT_EQ(tui::blockWidth(v), want) << c.w;
  }
}

TEST(NetworkViewTest, DetailsOfTheSelectedMetric) {
  auto m = networkModel();
  m.runtime.rates["eth0"] = {.rx_mbps = 4, .tx_mbps = 1};
  m.history["eth0"] = points({{100, 0}, {96, 0}, {97, 0}, {50, 0}, {99, 0}, {98, 8}});
  m.metric = GraphMetric::rx;
  const auto rows = enrichNetworkRows(modelNetworkRows(m), m.history);
  const auto body = lines(plain(networkDetailsBody(m, rows, 60)));
  // Stops the test before the fixed indexes below could reach past the end.
  ASSERT_GE(body.size(), 4u + 10u + 2u);
  EXPECT_EQ(body[0], "Interface: eth0");
  EXPECT_EQ(body[1], "Metric: RX | Current: 4.00 Mbps | Samples: 6");
  EXPECT_TRUE(body[2].starts_with("Usage 24h: ")) << body[2];
  EXPECT_TRUE(has(body[2], " | Usage 30d: ")) << body[2];
  // 100, 96 and 97 are close enough to the peak to count as held, 2 s from first to last. The 50
  // ends that run, so the later 99 and 98 are not added to it.
  EXPECT_EQ(body[3], "Peak: 100.00 Mbps | Peak hold: 2s");
  EXPECT_EQ(body[4].substr(0, 9), " 100.00 |");  // the receive peak tops the graph
  EXPECT_EQ(body.size(), 4u + 10u + 2u);
  // The table's sparkline stays on the total.
  EXPECT_EQ(rows[0].spark, sparklineFromHistory(m.history["eth0"], 18));

  m.metric = GraphMetric::tx;
  // Only the last point has sent anything, and a run of a single point lasts 0 s. The same rows
  // serve both metrics.
  EXPECT_EQ(lines(plain(networkDetailsBody(m, rows, 60)))[3], "Peak: 8.00 Mbps | Peak hold: 0s");
}

TEST(NetworkViewTest, DetailsFallbacks) {
  auto m = networkModel();
  EXPECT_EQ(plain(networkDetailsBody(m, {}, 80)), "no interface selected");
  m.runtime.rates["eth0"] = {.rx_mbps = 1};
  const auto rows = modelNetworkRows(m);
  // Past the single row, so the fallback text must appear and no row may be read.
  m.cursor = 3;
  EXPECT_EQ(plain(networkDetailsBody(m, rows, 80)), "no interface selected");
  m.cursor = 0;
  EXPECT_EQ(networkDetailsBody(m, rows, 80),
            "Interface: eth0\nNo history points yet. Wait a few refresh cycles.");
}

TEST(NetworkViewTest, UsageCoversOnlyTheWindow) {
  auto m = networkModel();
  m.runtime.rates["eth0"] = {};
  // 8 Mbps for 10 s two days ago, 16 Mbps for 10 s now: 10 MB and 20 MB.
  IfacePoints p;
  const base::Time old = kNow.add(-std::chrono::hours(48));
  p.push_back({.at = old, .rx_mbps = 8});
  p.push_back({.at = old.add(std::chrono::seconds(10)), .rx_mbps = 8});
  p.push_back({.at = kNow.add(-std::chrono::seconds(10)), .rx_mbps = 16});
  p.push_back({.at = kNow, .rx_mbps = 16});
  m.history["eth0"] = p;
  const auto body = lines(plain(networkDetailsBody(m, modelNetworkRows(m), 80)));
  // 20,000,000 bytes are 19.07 MiB and 30,000,000 are 28.61 MiB. The gap of nearly two days
  // between the second and third points adds nothing; at their average of 12 Mbps it would
  // outweigh everything else.
  EXPECT_EQ(body[2], "Usage 24h: 19.07 MiB | Usage 30d: 28.61 MiB");
}

// Columns before `part` in the line holding `row`.
int columnOf(const std::string& view, std::string_view row, std::string_view part) {
  for (const auto& l : lines(plain(view))) {
    auto at = l.find(row);
    if (at == std::string::npos) continue;
    auto p = l.find(part, at);
    // Counts columns and not bytes, as 网 takes three bytes but two columns. A missing part gives
    // -1.
    return p == std::string::npos ? -1 : tui::visibleLen(std::string_view(l).substr(0, p));
  }
  return -1;
}

// Names from a node lose their escapes, and a wide name is cut by columns
// so the rates stay under their headers.
TEST(NetworkViewTest, NodeNamesSanitizedAndCutByColumns) {
  auto m = networkModel();
  // The literal is split because "e" and "c" are hex digits and would otherwise become part of the
  // escapes before them. With both sequences removed, the name is "eth9".
  m.runtime.rates["\x1b]52;c;aGk=\x07" "eth\x1b" "c9"] = {.rx_mbps = 2};
  m.runtime.rates["网卡网卡网卡网卡"] = {.rx_mbps = 1};
  m.runtime.rates["lo"] = {};
  const std::string v = renderNetworkDashboard(m, 120);
  // Searches the raw view, since plain text would hide an escape that got through.
  EXPECT_FALSE(has(v, "\x1b]52")) << v;
  EXPECT_FALSE(has(v, "\x1b" "c")) << v;
  const int header = columnOf(v, "iface  ", "rx");
  ASSERT_GT(header, 0) << plain(v);
  // The columns are aligned on the right, so the ends are compared: "2.00" is four wide and "rx"
  // two.
  EXPECT_EQ(columnOf(v, ">  eth9 ", "2.00") + 4, header + 2) << plain(v);
  // Nine columns are left before the dots. Four wide characters fill eight of them and a blank the
  // ninth.
  EXPECT_EQ(columnOf(v, "网卡网卡 ...", "1.00") + 4, header + 2) << plain(v);
  EXPECT_EQ(columnOf(v, "   lo ", "0.00") + 4, header + 2) << plain(v);
}

// Through the model: a frame after a read lands or a load replaces the
// history shows the new figures; a frame of unchanged data computes none.
TEST(NetworkViewTest, FramesFollowTheHistory) {
  using namespace std::chrono_literals;
  auto m = networkModel();
  m.runtime.rates["eth0"] = {.rx_mbps = 4, .tx_mbps = 1};
  history::NetworkSnapshot first{kNow.add(-10s), {{"eth0", 8, 0, 0, 0}}};
  history::NetworkSnapshot second{kNow, {{"eth0", 16, 0, 0, 0}}};
  applyHistorySnapshot(m, first);
  applyHistorySnapshot(m, second);
  std::string v = plain(view(m));
  // 10 s x (8 + 16) / 2 Mbps = 15,000,000 bytes.
  EXPECT_TRUE(has(v, "12.00    16.00 14.31 MiB")) << v;
  // The current value is 4 + 1 from the live rates, not the last history point.
  EXPECT_TRUE(has(v, "Metric: TOTAL | Current: 5.00 Mbps | Samples: 2")) << v;

  // A count of the computations so far; drawing the same data again must leave it unchanged.
  const std::size_t computed = m.network_cache.computed();
  EXPECT_EQ(plain(view(m)), v);
  EXPECT_EQ(m.network_cache.computed(), computed);

  applyHistorySnapshot(m, {kNow.add(10s), {{"eth0", 32, 0, 0, 0}}});
  v = plain(view(m));
  // The average is (8 + 16 + 32) / 3 = 18.67. The second interval adds 10 s x (16 + 32) / 2 Mbps =
  // 30,000,000 bytes to the first 15,000,000, which makes 42.92 MiB.
  EXPECT_TRUE(has(v, "18.67    32.00 42.92 MiB")) << v;
  EXPECT_TRUE(has(v, "Samples: 3")) << v;
  EXPECT_GT(m.network_cache.computed(), computed);

  (void)update(m, HistoryLoadedMsg{.cluster_id = "clu_1",
                                   .generation = m.generation,
                                   .points = buildHistoryPoints({first}),
                                   .count = 1});
  v = plain(view(m));
  EXPECT_TRUE(has(v, "Samples: 1")) << v;
  // A single point spans no time, so it has an average and a peak but no usage.
  EXPECT_TRUE(has(v, "8.00     8.00       0B")) << v;

  // A copy of the model draws the same frame.
  const MonitorModel copy = m;
  EXPECT_EQ(plain(view(copy)), v);
}

// Cutting cells is tui::truncate's (tests/tui/measure_test.cpp).
TEST(ClipTest, PadRightCountsColumns) {
  EXPECT_EQ(padRight("日本", 6), "日本  ");
  // Text that is already too long comes back whole: padding only adds.
  EXPECT_EQ(padRight("abcdefg", 3), "abcdefg");
}

}  // namespace
}  // namespace tarvik::monitor

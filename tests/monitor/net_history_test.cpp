/*
 * Checks the arithmetic behind the network history, from samples to what is drawn. Snapshots are
 * gathered into a list of points for each interface; the points give byte sums, averages, peaks
 * and hold times; and these feed the table rows, sparklines and the large graph. Rates are in
 * megabits per second and sums in bytes, so a rate of 8 held for one second is 1,000,000 bytes.
 * Rows are built in two steps: networkRows joins rates, history and the latest sample, and
 * enrichNetworkRows adds the figures worked out from the history.
 */
#include "monitor/net_history.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tui/package_styles.h"

namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = base::Time::fromCivil(2024, 5, 1, 12, 0, 0);

IfaceHistoryPoint point(base::Duration offset, double rx, double tx = 0) {
  return {kT0.add(offset), rx, tx, 0, 0};
}

// Points one second apart with the given totals (all receive).
IfacePoints series(std::initializer_list<double> values, base::Duration step = 1s) {
  IfacePoints out;
  base::Duration t{};
  for (double v : values) {
    out.push_back(point(t, v));
    t += step;
  }
  return out;
}

TEST(NetHistoryTest, MetricValuesAndLabels) {
  IfaceHistoryPoint p{kT0, 1.5, 2.25, 0, 0};
  EXPECT_EQ(metricPointValue(p, GraphMetric::rx), 1.5);
  EXPECT_EQ(metricPointValue(p, GraphMetric::tx), 2.25);
  EXPECT_EQ(metricPointValue(p, GraphMetric::total), 3.75);
  // A value outside the enum is treated as the total, for the number here and for the label below.
  EXPECT_EQ(metricPointValue(p, static_cast<GraphMetric>(7)), 3.75);
  EXPECT_EQ(metricLabel(GraphMetric::rx), "RX");
  EXPECT_EQ(metricLabel(GraphMetric::tx), "TX");
  EXPECT_EQ(metricLabel(static_cast<GraphMetric>(-1)), "TOTAL");
}

TEST(NetHistoryTest, IntegrateByTrapezoids) {
  IfacePoints two{point(0s, 8), point(10s, 16)};
  // The mean of 8 and 16 is 12 Mbit/s; over 10 s that is 120 Mbit, or 15,000,000 bytes.
  EXPECT_EQ(integrateConsumedBytes(two, GraphMetric::total), 15'000'000u);
  EXPECT_EQ(integrateConsumedBytes(two, GraphMetric::tx), 0u);
  // A pause longer than an hour is not bridged; exactly an hour is.
  EXPECT_EQ(integrateConsumedBytes({point(0s, 8), point(3601s, 16)}, GraphMetric::total), 0u);
  EXPECT_EQ(integrateConsumedBytes({point(0s, 8), point(3600s, 8)}, GraphMetric::total),
            3'600'000'000u);
  // Zero and negative gaps add nothing.
  EXPECT_EQ(integrateConsumedBytes({point(5s, 8), point(5s, 8), point(1s, 8)}, GraphMetric::total),
            0u);
  EXPECT_EQ(integrateConsumedBytes({point(0s, 8)}, GraphMetric::total), 0u);
  // The sum is unsigned, so a negative area has to stop at 0 instead of wrapping to a huge number.
  EXPECT_EQ(integrateConsumedBytes({point(0s, -8), point(1s, -8)}, GraphMetric::total), 0u);
}

TEST(NetHistoryTest, UsageBytesSinceABound) {
  IfacePoints pts{point(0s, 800), point(1s, 8), point(2s, 8)};
  // An empty bound takes in the whole list: the mean of 800 and 8 is 404 Mbit/s, which gives
  // 50,500,000 bytes in the first second, and the next second adds 1,000,000.
  EXPECT_EQ(metricUsageBytesSince(pts, GraphMetric::rx, {}), 51'500'000u);
  // A point on the bound is kept, but the stretch leading up to it is not counted, so the 800 has
  // no effect.
  EXPECT_EQ(metricUsageBytesSince(pts, GraphMetric::rx, kT0.add(1s)), 1'000'000u);
  // One point is left, and a sum needs two.
  EXPECT_EQ(metricUsageBytesSince(pts, GraphMetric::rx, kT0.add(2s)), 0u);
}

TEST(NetHistoryTest, PeakHold) {
  // Threshold 95: the first three points hold 2 s, the last two only 1 s.
  EXPECT_EQ(estimatePeakHoldDuration(series({100, 96, 97, 50, 99, 98}), GraphMetric::total), 2s);
  EXPECT_EQ(estimatePeakHoldDuration(series({100}), GraphMetric::total), 0s);
  // With a peak of 0 there is no hold time, although each point equals the peak.
  EXPECT_EQ(estimatePeakHoldDuration(series({0, 0, 0}), GraphMetric::total), 0s);
  // A gap of exactly one hour counts; one nanosecond more breaks the run.
  EXPECT_EQ(estimatePeakHoldDuration(series({10, 10}, 1h), GraphMetric::total), 1h);
  EXPECT_EQ(estimatePeakHoldDuration(series({10, 10}, 1h + 1ns), GraphMetric::total), 0s);
  // Two points at the same time end a run: the stretches are 2 s and 3 s, not one of 5 s.
  EXPECT_EQ(estimatePeakHoldDuration({point(0s, 10), point(2s, 10), point(2s, 10), point(5s, 10)},
                                     GraphMetric::total),
            3s);
}

TEST(NetHistoryTest, SeriesAndMetricStats) {
  EXPECT_EQ(computeSeriesStats({}), SeriesStats{});
  auto s = computeSeriesStats({point(0s, 1.005), point(1s, 1, 1), point(2s, 3)});
  // The totals 1.005, 2 and 3 average 2.0016…, which is rounded to two decimals.
  EXPECT_DOUBLE_EQ(s.avg, 2);
  EXPECT_DOUBLE_EQ(s.peak, 3);
  EXPECT_EQ(s.samples, 3u);
  // The byte sum is taken from the points as they are, not from the rounded figures.
  EXPECT_EQ(s.bytes, integrateConsumedBytes({point(0s, 1.005), point(1s, 1, 1), point(2s, 3)},
                                            GraphMetric::total));
  EXPECT_DOUBLE_EQ(computeSeriesStats({point(0s, 0.125), point(1s, 0.13)}).avg, 0.13);
  // The peak starts from 0, so negative rates do not show up as a negative peak.
  EXPECT_DOUBLE_EQ(computeSeriesStats({point(0s, -5)}).peak, 0);

  EXPECT_EQ(computeMetricStats({}, GraphMetric::rx), MetricStats{});
  auto m = computeMetricStats(series({100, 96, 97, 50, 99.996}), GraphMetric::rx);
  EXPECT_DOUBLE_EQ(m.peak, 100);
  // 100, 96 and 97 lie above 95 % of the peak for 2 s; the 50 breaks the run, and the last point
  // alone adds no time.
  EXPECT_EQ(m.peak_hold, 2s);
  EXPECT_EQ(m.samples, 5u);
}

TEST(NetHistoryTest, Resample) {
  // Shrinking averages neighbouring groups. Five values in two groups split at 2.5, rounded down:
  // 1 and 2 give 1.5, then 3, 4 and 5 give 4.
  EXPECT_EQ(resample({1, 2, 3, 4, 5}, 2), (std::vector<double>{1.5, 4}));
  // Stretching does not spread the values evenly; it repeats the last one.
  EXPECT_EQ(resample({1, 2}, 4), (std::vector<double>{1, 2, 2, 2}));
  EXPECT_EQ(resample({1, 2, 3}, 3), (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(resample({1, 2}, 0).empty());
  EXPECT_EQ(resample({1, 2, 3, 4, 5, 6, 7}, 3), (std::vector<double>{1.5, 3.5, 6}));
}

TEST(NetHistoryTest, Sparklines) {
  EXPECT_EQ(sparklineASCII({0, 4, 8}, 3), ".+@");
  EXPECT_EQ(sparklineASCII({0, 0, 0}, 5), ".....");
  EXPECT_EQ(sparklineASCII({}, 4), "....");
  EXPECT_EQ(sparklineASCII({1}, 0), std::string(16, '@'));
  EXPECT_EQ(sparklineASCII({-3, 8}, 2), ".@");
  // Nine signs stand for the levels 0 to 8, scaled to the largest value, so with a maximum of 8
  // each value is its own level and 0 is the dot.
  EXPECT_EQ(sparklineASCII({1, 2, 3, 4, 5, 6, 7, 8}, 8), ":-=+*#%@");
  // An empty history with width 0 gives a single dot, whereas sparklineASCII above turns width 0
  // into 16.
  EXPECT_EQ(sparklineFromHistory({}, 0), ".");
  EXPECT_EQ(sparklineFromHistory({point(0s, 1, 1), point(1s, 0, 4)}, 2), "+@");
}

// A cell is filled where the column's value reaches the row's label, so a 1 beside a peak of 4
// shows only in the 1.00 row.
TEST(NetHistoryTest, BigGraph) {
  const auto& muted = tui::packageStyles().muted;
  EXPECT_EQ(renderBigGraphASCII({}, 40, 10), muted.render("no history points for graph"));
  EXPECT_EQ(renderBigGraphASCII({0, 0}, 5, 2), muted.render(std::string(20, '.')));

  // A width of 5 still draws 20 columns; one positive value fills them all.
  std::string axis = "--------+" + std::string(20, '-');
  std::string full = std::string(20, '#');
  // A height of 1 is raised to four rows, labelled in quarters of the peak: 2.00, 1.50, 1.00 and
  // 0.50.
  EXPECT_EQ(renderBigGraphASCII({2}, 5, 1), "   2.00 |" + full + "\n   1.50 |" + full +
                                                "\n   1.00 |" + full + "\n   0.50 |" + full + "\n" +
                                                axis + "\n        0");

  // Two values stretched to 20 columns: the first, then the last repeated.
  EXPECT_EQ(renderBigGraphASCII({1, 4}, 20, 4),
            "   4.00 | ###################\n"
            "   3.00 | ###################\n"
            "   2.00 | ###################\n"
            "   1.00 |####################\n" +
                axis + "\n        0");
}

history::NetworkSnapshot snap(base::Time t, std::vector<history::InterfaceSample> ifaces) {
  return {t, std::move(ifaces)};
}

TEST(NetHistoryTest, BuildHistoryPointsInFileOrder) {
  auto h = buildHistoryPoints({snap(kT0.add(5s), {{"eth0", 1, 2, 3, 4}, {"lo", 0, 0, 0, 0}}),
                               snap(kT0, {{"eth0", 5, 6, 7, 8}})});
  ASSERT_EQ(h.size(), 2u);
  // The later point stays first: the points are not sorted by time.
  EXPECT_EQ(h["eth0"], (IfacePoints{{kT0.add(5s), 1, 2, 3, 4}, {kT0, 5, 6, 7, 8}}));
  EXPECT_EQ(h["lo"].size(), 1u);
}

TEST(NetHistoryTest, AppendKeepsTheRangeSpan) {
  auto range = parseHistoryRange("1h", kT0);
  ASSERT_TRUE(range);
  IfaceHistory h;
  appendHistorySnapshot(h, snap(kT0, {{"eth0", 1, 0, 0, 0}, {"old", 1, 0, 0, 0}}), *range, kT0);
  appendHistorySnapshot(h, snap(kT0.add(30min), {{"eth0", 2, 0, 0, 0}}), *range, kT0.add(30min));
  EXPECT_EQ(h["eth0"].size(), 2u);
  // The hour is counted back from the time passed in, not from when the range was parsed. At 61
  // minutes it begins at minute 1, so the point at 0 goes and those at 30 and 61 stay.
  appendHistorySnapshot(h, snap(kT0.add(61min), {{"eth0", 3, 0, 0, 0}}), *range, kT0.add(61min));
  ASSERT_EQ(h["eth0"].size(), 2u);
  EXPECT_EQ(h["eth0"].front().rx_mbps, 2);
  EXPECT_FALSE(h.contains("old"));  // every point aged out: the interface goes

  // "all" has no span; only the per-interface cap bounds it.
  auto all = parseHistoryRange("all", kT0);
  ASSERT_TRUE(all);
  IfaceHistory big;
  for (std::size_t i = 0; i < kMaxHistoryPointsPerIface + 3; ++i) {
    appendHistorySnapshot(
        big, snap(kT0.add(std::chrono::seconds(i)), {{"eth0", double(i), 0, 0, 0}}), *all, kT0);
  }
  ASSERT_EQ(big["eth0"].size(), kMaxHistoryPointsPerIface);
  // Three points too many push out the oldest, 0, 1 and 2.
  EXPECT_EQ(big["eth0"].front().rx_mbps, 3);
}

TEST(NetHistoryTest, SnapshotOfTheRatedInterfaces) {
  agentapi::StatsResponse s;
  s.network = {{.interface = "eth1", .rx_drops = 4, .tx_drops = 5}, {.interface = "eth0"}};
  // 14:00 at an offset of 7200 seconds is 12:00 UTC. The snapshot keeps the instant but stores it
  // with offset 0.
  base::Time now = base::Time::fromCivil(2024, 5, 1, 14, 0, 0, 0, 7200);

  // The first sample after a start has no rates: nothing to store.
  auto first = makeHistorySnapshot({}, s, now);
  EXPECT_TRUE(first.interfaces.empty());
  EXPECT_EQ(first.timestamp, now);
  EXPECT_EQ(first.timestamp.offsetSeconds(), 0);

  s.timestamp = kT0;
  auto second = makeHistorySnapshot({{"eth1", {1, 2}}, {"eth0", {3, 4}}, {"gone", {5, 6}}}, s, now);
  EXPECT_EQ(second.timestamp, kT0);
  // The rates decide which interfaces are stored, in order of name and not of the sample. "gone"
  // has a rate but is not in the sample, so its drop counts are 0.
  ASSERT_EQ(second.interfaces.size(), 3u);
  EXPECT_EQ(second.interfaces[0].interface, "eth0");
  EXPECT_EQ(second.interfaces[1].interface, "eth1");
  EXPECT_EQ(second.interfaces[1].rx_mbps, 1);
  EXPECT_EQ(second.interfaces[1].tx_drops, 5u);
  EXPECT_EQ(second.interfaces[2].rx_drops, 0u);
}

std::vector<std::string> names(const std::vector<NetworkRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.interface);
  return out;
}

TEST(NetHistoryTest, RowsFromRatesHistoryAndSample) {
  IfaceRates rates{{"eth0", {1, 1}}, {"veth12", {0.5, 1.5}}, {"big", {10, 0}}};
  IfaceHistory history{{"veth12", series({1, 2, 3})}, {"eth0", series({1})}, {"old", series({1})}};
  std::vector<agentapi::NetworkStat> net{{.interface = "lo", .rx_drops = 7},
                                         {.interface = "eth0", .tx_drops = 9}};

  // An interface known to just one of the three sources still gets a row. The highest current
  // total comes first; "old" and "lo" both have none, and "old" leads with its one history point.
  auto rows = networkRows({"", rates, history, net});
  // Equal totals: more history points first; equal points: by name.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"big", "veth12", "eth0", "old", "lo"}));
  EXPECT_EQ(rows[2].cur_total_mbps, 2);
  EXPECT_EQ(rows[2].tx_drops, 9u);
  EXPECT_EQ(rows[2].samples, 1u);
  EXPECT_EQ(rows[4].rx_drops, 7u);
  EXPECT_EQ(rows[4].spark, std::string(18, '.'));
  EXPECT_EQ(rows[1].avg_total_mbps, 0);  // history fields come from enrichment

  // The filter is trimmed, ignores case and matches inside a name, so " ETH " finds veth12 too.
  EXPECT_EQ(names(networkRows({" ETH ", rates, history, net})),
            (std::vector<std::string>{"veth12", "eth0"}));
}

TEST(NetHistoryTest, Pagination) {
  struct Case {
    std::size_t total;
    int page, size;
    // Start, end (not included) and number of pages. 17 rows at 8 a page make 3 pages, the last
    // with row 16 alone. A page out of range moves to the nearest one, a size of 0 means 8, and an
    // empty table still has one page.
    PageBounds want;
  };
  const Case cases[] = {
      {0, 3, 8, {0, 0, 1}},   {17, 3, 8, {16, 17, 3}}, {17, 9, 0, {16, 17, 3}},
      {17, -2, 8, {0, 8, 3}}, {16, 2, 8, {8, 16, 2}},  {5, 1, 10, {0, 5, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paginationBounds(c.total, c.page, c.size), c.want) << c.total << " " << c.page;
  }
}

TEST(NetHistoryTest, EnrichFillsHistoryFieldsOfCopies) {
  IfaceHistory history{{"eth0", IfacePoints{point(0s, 8), point(10s, 16)}}};
  std::vector<NetworkRow> rows(2);
  rows[0].interface = "eth0";
  rows[1].interface = "lo";
  rows[1].samples = 4;
  rows[1].spark = "x";
  auto out = enrichNetworkRows(rows, history);
  EXPECT_EQ(rows[0].samples, 0u);  // the input is left alone
  EXPECT_DOUBLE_EQ(out[0].avg_total_mbps, 12);
  EXPECT_DOUBLE_EQ(out[0].peak_total, 16);
  EXPECT_EQ(out[0].consumed_bytes, 15'000'000u);
  EXPECT_EQ(out[0].samples, 2u);
  EXPECT_EQ(out[0].spark, sparklineFromHistory(history["eth0"], 18));
  EXPECT_EQ(out[1].samples, 4u);
  // Without history the sample count is kept, but the old spark is replaced by an empty one.
  EXPECT_EQ(out[1].spark, std::string(18, '.'));
}

}  // namespace
}  // namespace tarvik::monitor

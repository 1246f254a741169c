// The monitor's in-memory network history of the active node and what the
// network views compute from it: the table rows with their filter, order and
// pages, averages, peaks, transferred bytes, the hold near the peak, and
// ASCII sparklines. Pure computations on the values handed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"
#include "base/time.h"
#include "history/network_store.h"
#include "monitor/iface_points.h"
#include "monitor/runtime.h"
#include "monitor/settings_file.h"

namespace tarvik::monitor {

// Interface name to its points.
using IfaceHistory = std::map<std::string, IfacePoints>;

// The most points kept per interface, whatever the range: the newest stay.
inline constexpr std::size_t kMaxHistoryPointsPerIface = 200'000;

// What a graph or statistic measures; any value other than rx and tx counts
// as total.
enum class GraphMetric : int { rx = 0, tx = 1, total = 2 };
[[nodiscard]] double metricPointValue(const IfaceHistoryPoint& p, GraphMetric metric);
// "RX", "TX" or "TOTAL".
[[nodiscard]] std::string_view metricLabel(GraphMetric metric);

// One row of the network table.
struct NetworkRow {
  std::string interface;  // as the node reported it: sanitize before showing
  double cur_rx_mbps = 0;
  double cur_tx_mbps = 0;
  double cur_total_mbps = 0;
  double avg_total_mbps = 0;
  double peak_total = 0;
  std::uint64_t consumed_bytes = 0;
  std::size_t samples = 0;
  std::uint64_t rx_drops = 0;
  std::uint64_t tx_drops = 0;
  std::string spark;
  bool operator==(const NetworkRow&) const = default;
};

// The history of loaded snapshots, in file order (at most
// kMaxHistoryPointsPerIface per interface, the newest).
[[nodiscard]] IfaceHistory buildHistoryPoints(
    const std::vector<history::NetworkSnapshot>& snapshots);

// Appends one snapshot's points, then drops from the front the points older
// than the range's span back from `now` (none for "all") and any beyond
// kMaxHistoryPointsPerIface, so the history stays bounded however long the
// monitor runs.
void appendHistorySnapshot(IfaceHistory& history, const history::NetworkSnapshot& snapshot,
                           const HistoryRange& range, base::Time now);

// One interface sample for every interface with a rate, by name; drops from
// the sample's entry of that name. A zero sample time becomes `now` in UTC.
// The first sample after a reset has no rates and so gives no interfaces.
[[nodiscard]] history::NetworkSnapshot makeHistorySnapshot(const IfaceRates& rates,
                                                           const agentapi::StatsResponse& sample,
                                                           base::Time now);

struct SeriesStats {
  double avg = 0;   // mean of the total rate, two decimals
  double peak = 0;  // largest total rate (not below 0), two decimals
  std::uint64_t bytes = 0;
  std::size_t samples = 0;
  bool operator==(const SeriesStats&) const = default;
};
[[nodiscard]] SeriesStats computeSeriesStats(const IfacePoints& points);

struct MetricStats {
  base::Duration peak_hold{};
  std::size_t samples = 0;
  double peak = 0;  // two decimals, not below 0
  bool operator==(const MetricStats&) const = default;
};
[[nodiscard]] MetricStats computeMetricStats(const IfacePoints& points, GraphMetric metric);

// Trapezoid rule over consecutive points, Mbps to bytes; gaps of zero, less
// or more than an hour add nothing.
[[nodiscard]] std::uint64_t integrateConsumedBytes(const IfacePoints& points, GraphMetric metric);
// The same over the points at or after `since` (all with a zero bound).
[[nodiscard]] std::uint64_t metricUsageBytesSince(const IfacePoints& points, GraphMetric metric,
                                                  base::Time since);
// The longest run of consecutive pairs both at or above 95 % of the peak,
// with gaps above zero and at most an hour.
[[nodiscard]] base::Duration estimatePeakHoldDuration(const IfacePoints& points,
                                                      GraphMetric metric);

// `values` (never empty) brought to n values: means of equal slices when
// shorter, the last value repeated when longer; empty for n < 1.
[[nodiscard]] std::vector<double> resample(const std::vector<double>& values, int n);
// One character per column from ".:-=+*#%@" relative to the largest value;
// width <= 0 means 16; all dots when empty or all zero.
[[nodiscard]] std::string sparklineASCII(const std::vector<double>& values, int width);
// The sparkline of the total rate.
[[nodiscard]] std::string sparklineFromHistory(const IfacePoints& points, int width);

// A bar graph of `height` rows (at least 4) over `width` columns (at least
// 20): each row "%7.2f |" with its level and "#" where the value reaches it,
// an axis line and a "0" line. Muted "no history points for graph" when
// empty; a muted row of dots when every value is zero.
[[nodiscard]] std::string renderBigGraphASCII(const std::vector<double>& values, int width,
                                              int height);

// The inputs of the network table.
struct NetworkRowsInput {
  std::string_view search_term;
  const IfaceRates& rates;
  const IfaceHistory& history;
  // The latest sample's interfaces (empty without a sample).
  const std::vector<agentapi::NetworkStat>& network;
};
// Every interface of the rates, the history and the sample once, filtered by
// the search text (trimmed, case-free substring), sorted by current total
// descending, then history points descending, then name; without history
// fields.
[[nodiscard]] std::vector<NetworkRow> networkRows(const NetworkRowsInput& in);

struct PageBounds {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  int pages = 1;
  bool operator==(const PageBounds&) const = default;
};
// Page size below 1 means 8; the page is clamped to 1..pages.
[[nodiscard]] PageBounds paginationBounds(std::size_t total, int page, int page_size);

// The history fields of a row whose interface has points (never empty):
// series statistics and the sparkline of the total rate.
struct RowHistoryFigures {
  SeriesStats stats;
  std::string spark;
};
[[nodiscard]] RowHistoryFigures rowHistoryFigures(const IfacePoints& points);
// Fills the row's history fields from `figures`; without figures (no
// points) the row keeps its values and gets a sparkline of dots.
void applyRowHistory(NetworkRow& row, const RowHistoryFigures* figures);

// Copies of the rows with the history fields of each row whose interface
// has points taken from `figures_of` (name, points).
[[nodiscard]] std::vector<NetworkRow> enrichNetworkRowsWith(
    const std::vector<NetworkRow>& rows, const IfaceHistory& history,
    const std::function<RowHistoryFigures(const std::string&, const IfacePoints&)>& figures_of);

// Copies of the rows with the history fields filled from `history`.
[[nodiscard]] std::vector<NetworkRow> enrichNetworkRows(const std::vector<NetworkRow>& rows,
                                                        const IfaceHistory& history);

}  // namespace tarvik::monitor

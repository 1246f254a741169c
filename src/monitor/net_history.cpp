/*
 * Turns interface samples into bounded point lists per interface and computes from them what the
 * network views show. Snapshots enter through buildHistoryPoints or appendHistorySnapshot;
 * networkRows builds the sorted table from current figures, and enrichNetworkRows then adds the
 * averages, peaks, bytes and sparklines that need a walk over the points. Nothing is kept here
 * between calls. The time-based figures work on neighbouring points and the trimming pops from the
 * front, so both rely on lists that run from oldest to newest.
 */
#include "monitor/net_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "base/text.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

// Nine characters from low to high; sparklineASCII picks one with an index of 0 to 8, so the
// length and that scale must change together.
constexpr std::string_view kRamp = ".:-=+*#%@";
constexpr int kRowSparkWidth = 18;
constexpr base::Duration kMaxGap = std::chrono::hours(1);

void pushPoint(IfaceHistory& history, base::Time at, const history::InterfaceSample& s) {
  auto& points = history[s.interface];
  points.push_back({at, s.rx_mbps, s.tx_mbps, s.rx_drops, s.tx_drops});
  // Each call adds one point, so dropping one is enough to hold the limit.
  if (points.size() > kMaxHistoryPointsPerIface) points.pop_front();
}

// Pairs of consecutive points whose gap is above zero and at most an hour.
bool usableGap(base::Duration gap) { return gap > base::Duration::zero() && gap <= kMaxGap; }

// The duration counts nanoseconds.
double seconds(base::Duration d) { return static_cast<double>(d.count()) / 1e9; }

std::uint64_t toBytes(double sum) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(sum > 0)) return 0;
  // As a double this literal is 2^64, the first value that does not fit; converting it or more
  // would be undefined, so the result stays at the maximum.
  if (sum >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(sum);
}

// The trapezoid sum over consecutive points among those `keep` accepts, in
// list order.
template <class Keep>
std::uint64_t integrateKept(const IfacePoints& points, GraphMetric metric, Keep keep) {
  double sum = 0;
  IfaceHistoryPoint prev;
  bool have_prev = false;
  for (const IfaceHistoryPoint p : points) {
    // A rejected point does not become `prev`, so with a time bound the first accepted point only
    // opens the first pair and nothing before the bound is counted.
    if (!keep(p)) continue;
    if (have_prev) {
      base::Duration gap = p.at.sub(prev.at);
      if (usableGap(gap)) {
        double mean = (metricPointValue(prev, metric) + metricPointValue(p, metric)) / 2;
        // Megabits per second to bytes: 6 and 10 Mbps taken 10 s apart have a mean of 8, which
        // gives 10 * 8 * 1,000,000 / 8 = 10,000,000 bytes.
        sum += seconds(gap) * mean * 1'000'000 / 8;
      }
    }
    // Moves on even when the gap was unusable, so after a long pause the sum resumes with the next
    // close pair.
    prev = p;
    have_prev = true;
  }
  return toBytes(sum);
}

double metricPeak(const IfacePoints& points, GraphMetric metric) {
  double peak = 0;
  for (const auto& p : points) peak = std::max(peak, metricPointValue(p, metric));
  return peak;
}

std::string dots(int width) { return std::string(static_cast<std::size_t>(width), '.'); }

}  // namespace

double metricPointValue(const IfaceHistoryPoint& p, GraphMetric metric) {
  switch (metric) {
    case GraphMetric::rx:
      return p.rx_mbps;
    case GraphMetric::tx:
      return p.tx_mbps;
    default:
      return p.rx_mbps + p.tx_mbps;
  }
}

std::string_view metricLabel(GraphMetric metric) {
  switch (metric) {
    case GraphMetric::rx:
      return "RX";
    case GraphMetric::tx:
      return "TX";
    default:
      return "TOTAL";
  }
}

IfaceHistory buildHistoryPoints(const std::vector<history::NetworkSnapshot>& snapshots) {
  IfaceHistory out;
  for (const auto& snap : snapshots) {
    for (const auto& s : snap.interfaces) pushPoint(out, snap.timestamp, s);
  }
  return out;
}

void appendHistorySnapshot(IfaceHistory& history, const history::NetworkSnapshot& snapshot,
                           const HistoryRange& range, base::Time now) {
  for (const auto& s : snapshot.interfaces) pushPoint(history, snapshot.timestamp, s);
  base::Duration span = historyRangeSpan(range);
  // A span of zero sets no bound; without this return the cut would fall at `now` and take nearly
  // the whole history.
  if (range.all || span == base::Duration::zero()) return;
  base::Time bound = now.add(-span);
  // Visits every interface, not just those in the snapshot, so one that has stopped reporting ages
  // out too. A point exactly at the bound stays.
  for (auto& [name, points] : history) {
    while (!points.empty() && points.front().at < bound) points.pop_front();
  }
  // An interface left without points loses its entry, otherwise networkRows would go on listing it
  // by name.
  std::erase_if(history, [](const auto& entry) { return entry.second.empty(); });
}

history::NetworkSnapshot makeHistorySnapshot(const IfaceRates& rates,
                                             const agentapi::StatsResponse& sample,
                                             base::Time now) {
  history::NetworkSnapshot snap;
  snap.timestamp = sample.timestamp.isZero() ? now.utc() : sample.timestamp;
  // The keys are views into `sample`, which outlives the map; of two entries with one name the
  // later wins.
  std::map<std::string_view, const agentapi::NetworkStat*> by_name;
  for (const auto& n : sample.network) by_name[n.interface] = &n;
  snap.interfaces.reserve(rates.size());
  for (const auto& [name, rate] : rates) {
    // The drop counters stay 0 when the sample has no entry of that name.
    history::InterfaceSample s{name, rate.rx_mbps, rate.tx_mbps, 0, 0};
    if (auto it = by_name.find(name); it != by_name.end()) {
      s.rx_drops = it->second->rx_drops;
      s.tx_drops = it->second->tx_drops;
    }
    snap.interfaces.push_back(std::move(s));
  }
  return snap;
}

SeriesStats computeSeriesStats(const IfacePoints& points) {
  if (points.empty()) return {};
  double sum = 0, peak = 0;
  for (const auto& p : points) {
    const double total = p.rx_mbps + p.tx_mbps;
    sum += total;
    peak = std::max(peak, total);
  }
  // The average weighs every point alike, whatever the time between them, while the bytes do
  // depend on the gaps. Totals of 1, 2 and 4 Mbps give an average of 2.33 and a peak of 4.
  return {round2(sum / static_cast<double>(points.size())), round2(peak),
          integrateConsumedBytes(points, GraphMetric::total), points.size()};
}

MetricStats computeMetricStats(const IfacePoints& points, GraphMetric metric) {
  if (points.empty()) return {};
  return {estimatePeakHoldDuration(points, metric), points.size(),
          round2(metricPeak(points, metric))};
}

std::uint64_t integrateConsumedBytes(const IfacePoints& points, GraphMetric metric) {
  if (points.size() < 2) return 0;
  return integrateKept(points, metric, [](const IfaceHistoryPoint&) { return true; });
}

std::uint64_t metricUsageBytesSince(const IfacePoints& points, GraphMetric metric,
                                    base::Time since) {
  if (points.size() < 2) return 0;
  if (since.isZero()) return integrateConsumedBytes(points, metric);
  return integrateKept(points, metric, [&](const IfaceHistoryPoint& p) { return p.at >= since; });
}

base::Duration estimatePeakHoldDuration(const IfacePoints& points, GraphMetric metric) {
  if (points.size() < 2) return {};
  double peak = metricPeak(points, metric);
  // With a peak of 0 the threshold would be 0 as well, and an idle interface would count as
  // holding its peak.
  if (peak == 0) return {};
  double threshold = 0.95 * peak;
  base::Duration run{}, best{};
  IfaceHistoryPoint prev = points.front();
  for (auto it = points.begin() + 1; it != points.end(); ++it) {
    const IfaceHistoryPoint p = *it;
    base::Duration gap = p.at.sub(prev.at);
    if (usableGap(gap) && metricPointValue(prev, metric) >= threshold &&
        metricPointValue(p, metric) >= threshold) {
      // For points 10 s apart at 96, 100, 97 and 50 the threshold is 95: the first two pairs add
      // up to 20 s and the third ends the run.
      run += gap;
      best = std::max(best, run);
    } else {
      run = {};
    }
    prev = p;
  }
  return best;
}

std::vector<double> resample(const std::vector<double>& values, int n) {
  if (n < 1) return {};
  auto count = static_cast<std::size_t>(n);
  std::vector<double> out;
  out.reserve(count);
  if (values.size() > count) {
    // Five values into two columns give a step of 2.5 and the slices 0 to 1 and 2 to 4, so
    // neighbouring slices share no value and differ in length by at most one.
    double step = static_cast<double>(values.size()) / n;
    for (std::size_t i = 0; i < count; ++i) {
      auto start = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
      auto end = static_cast<std::size_t>(std::floor(static_cast<double>(i + 1) * step));
      // These bounds keep each slice at one value or more and inside the list, so the division
      // below never meets zero.
      if (end <= start) end = start + 1;
      end = std::min(end, values.size());
      start = std::min(start, end - 1);
      double sum = 0;
      for (std::size_t j = start; j < end; ++j) sum += values[j];
      out.push_back(sum / static_cast<double>(end - start));
    }
    return out;
  }
  out = values;
  // Gives the padding loop a last value to repeat.
  if (out.empty()) out.push_back(0);
  while (out.size() < count) out.push_back(out.back());
  return out;
}

std::string sparklineASCII(const std::vector<double>& values, int width) {
  if (width <= 0) width = 16;
  if (values.empty()) return dots(width);
  auto sampled = resample(values, width);
  double max = 0;
  for (double v : sampled) max = std::max(max, v);
  // Avoids dividing by zero below.
  if (max == 0) return dots(width);
  std::string out;
  out.reserve(sampled.size());
  for (double v : sampled) {
    double ratio = std::clamp(v / max, 0.0, 1.0);
    // A value of 3 against a maximum of 4 gives 0.75 * 8 = 6, the character "#"; negative values
    // were clamped to the lowest one.
    auto index = static_cast<std::size_t>(std::clamp(std::round(ratio * 8), 0.0, 8.0));
    out.push_back(kRamp[index]);
  }
  return out;
}

std::string sparklineFromHistory(const IfacePoints& points, int width) {
  if (points.empty()) return dots(std::max(width, 1));
  std::vector<double> totals;
  totals.reserve(points.size());
  for (const auto& p : points) totals.push_back(p.rx_mbps + p.tx_mbps);
  return sparklineASCII(totals, width);
}

std::string renderBigGraphASCII(const std::vector<double>& values, int width, int height) {
  const auto& muted = tui::packageStyles().muted;
  if (values.empty()) return muted.render("no history points for graph");
  width = std::max(width, 20);
  height = std::max(height, 4);
  auto sampled = resample(values, width);
  double max = 0;
  for (double v : sampled) max = std::max(max, v);
  if (max == 0) return muted.render(dots(width));
  std::string out;
  // Each row takes a label of 9 characters, the columns and a line break, hence width + 10.
  out.reserve(static_cast<std::size_t>((width + 10) * (height + 2)));
  for (int r = height; r >= 1; --r) {
    // Rows run from the top down. With a maximum of 10 and 4 rows the levels are 10, 7.5, 5 and
    // 2.5, so a value of 6 fills the two lower rows and one below 2.5 leaves its column blank.
    double level = r * max / height;
    out += fmt::format("{:7.2f} |", level);
    for (double v : sampled) out.push_back(v >= level ? '#' : ' ');
    out.push_back('\n');
  }
  // As wide as the row labels, so the axis lines up with the bars.
  out += "--------+";
  out.append(static_cast<std::size_t>(width), '-');
  out += "\n        0";
  return out;
}

std::vector<NetworkRow> networkRows(const NetworkRowsInput& in) {
  std::string filter = base::toLower(base::trimSpace(in.search_term));
  // The set holds each name once, as views into the inputs, which must stay unchanged until the
  // rows have copied them.
  std::set<std::string_view> names;
  for (const auto& [name, _] : in.rates) names.insert(name);
  for (const auto& [name, _] : in.history) names.insert(name);
  for (const auto& n : in.network) names.insert(n.interface);

  std::map<std::string_view, const agentapi::NetworkStat*> sampled;
  for (const auto& n : in.network) sampled[n.interface] = &n;  // a later entry wins

  std::vector<NetworkRow> rows;
  rows.reserve(names.size());
  for (std::string_view name : names) {
    if (!filter.empty() && base::toLower(name).find(filter) == std::string::npos) continue;
    NetworkRow row;
    row.interface = std::string(name);
    if (auto it = in.rates.find(row.interface); it != in.rates.end()) {
      row.cur_rx_mbps = it->second.rx_mbps;
      row.cur_tx_mbps = it->second.tx_mbps;
    }
    row.cur_total_mbps = row.cur_rx_mbps + row.cur_tx_mbps;
    if (auto it = sampled.find(name); it != sampled.end()) {
      row.rx_drops = it->second->rx_drops;
      row.tx_drops = it->second->tx_drops;
    }
    if (auto it = in.history.find(row.interface); it != in.history.end()) {
      row.samples = it->second.size();
    }
    // A placeholder of the final width; applyRowHistory puts the real sparkline in later, so only
    // rows passed on for enrichment cost a walk over their points.
    row.spark = dots(kRowSparkWidth);
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const NetworkRow& a, const NetworkRow& b) {
    if (a.cur_total_mbps != b.cur_total_mbps) return a.cur_total_mbps > b.cur_total_mbps;
    if (a.samples != b.samples) return a.samples > b.samples;
    // Names are unique here, so this settles every tie and idle interfaces keep their places
    // between frames.
    return a.interface < b.interface;
  });
  return rows;
}

PageBounds paginationBounds(std::size_t total, int page, int page_size) {
  if (page_size < 1) page_size = 8;
  auto size = static_cast<std::size_t>(page_size);
  // Rounds up: 17 rows at 8 a page make 3 pages, and page 3 covers 16 up to 17. With no rows there
  // is still one page, empty, from 0 to 0.
  int pages = std::max(1, static_cast<int>((total + size - 1) / size));
  page = std::clamp(page, 1, pages);
  std::size_t start = std::min(size * static_cast<std::size_t>(page - 1), total);
  return {start, std::min(start + size, total), pages};
}

RowHistoryFigures rowHistoryFigures(const IfacePoints& points) {
  return {computeSeriesStats(points), sparklineFromHistory(points, kRowSparkWidth)};
}

void applyRowHistory(NetworkRow& row, const RowHistoryFigures* figures) {
  if (figures == nullptr) {
    row.spark = dots(kRowSparkWidth);
    return;
  }
  row.avg_total_mbps = figures->stats.avg;
  row.peak_total = figures->stats.peak;
  row.consumed_bytes = figures->stats.bytes;
  row.samples = figures->stats.samples;
  row.spark = figures->spark;
}

std::vector<NetworkRow> enrichNetworkRowsWith(
    const std::vector<NetworkRow>& rows, const IfaceHistory& history,
    const std::function<RowHistoryFigures(const std::string&, const IfacePoints&)>& figures_of) {
  std::vector<NetworkRow> out = rows;
  for (auto& row : out) {
    auto it = history.find(row.interface);
    // `figures_of` is called only for an interface with points, so a caller can supply kept
    // figures without handling the empty case.
    if (it == history.end() || it->second.empty()) {
      applyRowHistory(row, nullptr);
      continue;
    }
    const RowHistoryFigures figures = figures_of(row.interface, it->second);
    applyRowHistory(row, &figures);
  }
  // The order is that of the input; the added fields play no part in sorting.
  return out;
}

std::vector<NetworkRow> enrichNetworkRows(const std::vector<NetworkRow>& rows,
                                          const IfaceHistory& history) {
  // Computes the figures anew for each row on every call.
  return enrichNetworkRowsWith(
      rows, history, [](const std::string&, const IfacePoints& p) { return rowHistoryFigures(p); });
}

}  // namespace tarvik::monitor

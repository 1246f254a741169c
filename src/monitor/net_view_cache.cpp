/*
 * Serves the network view's history figures from entries that stay valid while the points' content
 * key is unchanged. Row figures live in a map that enrich rebuilds, while details keeps one graph
 * entry and two usage entries, so another interface or metric replaces them. A miss recomputes
 * from the points and raises the counter.
 */
#include "monitor/net_view_cache.h"

#include <utility>

namespace tarvik::monitor {

namespace {

constexpr int kGraphHeight = 10;

std::vector<double> metricSeries(const IfacePoints& points, GraphMetric metric) {
  std::vector<double> values;
  values.reserve(points.size());
  for (const auto& p : points) values.push_back(metricPointValue(p, metric));
  return values;
}

std::string graphOf(const IfacePoints& points, GraphMetric metric, int width) {
  return renderBigGraphASCII(metricSeries(points, metric), width, kGraphHeight);
}

}  // namespace

DetailFigures detailFigures(const IfacePoints& points, GraphMetric metric, int graph_width,
                            const UsageBounds& bounds) {
  return {computeMetricStats(points, metric), metricUsageBytesSince(points, metric, bounds.day),
          metricUsageBytesSince(points, metric, bounds.month),
          graphOf(points, metric, graph_width)};
}

// Builds a new map beside the old one: a matching entry is moved over, any other is computed, and
// the assignment at the end drops names the callback did not see.
std::vector<NetworkRow> NetworkViewCache::enrich(const std::vector<NetworkRow>& rows,
                                                 const IfaceHistory& history) {
  std::map<std::string, RowEntry> kept;
  auto out =
      enrichNetworkRowsWith(rows, history, [&](const std::string& name, const IfacePoints& points) {
        Key key = points.contentKey();
        auto& entry = kept[name];
        // Keys compare by address. Holding the shared pointer keeps the old content alive, so new
        // content cannot take its address and pass for it.
        if (auto old = rows_.find(name); old != rows_.end() && old->second.key == key) {
          entry = std::move(old->second);
        } else {
          entry = {std::move(key), rowHistoryFigures(points)};
          ++computed_;
        }
        return entry.figures;
      });
  rows_ = std::move(kept);
  return out;
}

DetailFigures NetworkViewCache::details(const IfacePoints& points, GraphMetric metric,
                                        int graph_width, const UsageBounds& bounds) {
  const Key key = points.contentKey();
  if (graph_.key != key || graph_.metric != metric || graph_.width != graph_width) {
    graph_ = {key, metric, graph_width, computeMetricStats(points, metric),
              graphOf(points, metric, graph_width)};
    ++computed_;
  }
  return {graph_.stats, usage(day_, points, key, metric, bounds.day),
          usage(month_, points, key, metric, bounds.month), graph_.graph};
}

// With points at 10, 20 and 30 and a bound of 15, below is 10 and from is 20. Bounds 16 to 20
// select the same points and hit; 10 would add a point and 21 would lose one, so both miss.
bool NetworkViewCache::UsageEntry::holds(const Key& k, GraphMetric m, base::Time since) const {
  return key == k && metric == m && zero_bound == since.isZero() && (!below || *below < since) &&
         (!from || since <= *from);
}

std::uint64_t NetworkViewCache::usage(UsageEntry& entry, const IfacePoints& points, const Key& key,
                                      GraphMetric metric, base::Time since) {
  if (entry.holds(key, metric, since)) return entry.bytes;
  entry = {key,          metric,       since.isZero(),
           std::nullopt, std::nullopt, metricUsageBytesSince(points, metric, since)};
  // Scans all points for the two nearest times, so it does not rely on their order.
  for (const auto& p : points) {
    if (p.at < since) {
      if (!entry.below || *entry.below < p.at) entry.below = p.at;
    } else if (!entry.from || p.at < *entry.from) {
      entry.from = p.at;
    }
  }
  ++computed_;
  return entry.bytes;
}

}  // namespace tarvik::monitor

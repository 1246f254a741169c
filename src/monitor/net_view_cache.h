// The network view's figures that depend on the history alone, kept from
// frame to frame. The history changes only when a read lands or a load
// replaces it, while frames are drawn for every key and timer; so the
// page's row statistics and the details' passes over the points are
// computed once per content of the points (IfacePoints::contentKey) and
// reused until it changes, or until the metric, the graph width or the
// points inside a usage window change. The results equal those of the
// plain functions of net_history.h. Used on the view's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "monitor/net_history.h"

namespace tarvik::monitor {

// The details of one interface: metric statistics, the bytes since the two
// bounds and the bar graph of the metric.
struct DetailFigures {
  MetricStats stats;
  std::uint64_t day_bytes = 0;
  std::uint64_t month_bytes = 0;
  std::string graph;
  bool operator==(const DetailFigures&) const = default;
};

// The lower time bounds of the details' two usage figures.
struct UsageBounds {
  base::Time day;
  base::Time month;
};

// The details computed straight from the points (never empty), as the
// cache must give them.
[[nodiscard]] DetailFigures detailFigures(const IfacePoints& points, GraphMetric metric,
                                          int graph_width, const UsageBounds& bounds);

class NetworkViewCache {
 public:
  // enrichNetworkRows of the rows; figures of rows whose points did not
  // change since the last call are reused. Keeps only these rows' figures.
  [[nodiscard]] std::vector<NetworkRow> enrich(const std::vector<NetworkRow>& rows,
                                               const IfaceHistory& history);
  // detailFigures of the points (never empty).
  [[nodiscard]] DetailFigures details(const IfacePoints& points, GraphMetric metric,
                                      int graph_width, const UsageBounds& bounds);

  // How many figures were computed instead of reused: one per row, one
  // for the statistics and graph, one per usage window.
  [[nodiscard]] std::size_t computed() const { return computed_; }

 private:
  using Key = std::shared_ptr<const void>;
  struct RowEntry {
    Key key;
    RowHistoryFigures figures;
  };
  struct GraphEntry {
    Key key;
    GraphMetric metric = GraphMetric::total;
    int width = 0;
    MetricStats stats;
    std::string graph;
  };
  // The usage since a bound holds for every bound that keeps the same
  // points: above the latest point time before it and not above the
  // earliest one at or after it.
  struct UsageEntry {
    Key key;
    GraphMetric metric = GraphMetric::total;
    bool zero_bound = false;
    std::optional<base::Time> below;
    std::optional<base::Time> from;
    std::uint64_t bytes = 0;
    [[nodiscard]] bool holds(const Key& k, GraphMetric m, base::Time since) const;
  };
  std::uint64_t usage(UsageEntry& entry, const IfacePoints& points, const Key& key,
                      GraphMetric metric, base::Time since);

  std::map<std::string, RowEntry> rows_;
  GraphEntry graph_;
  UsageEntry day_;
  UsageEntry month_;
  std::size_t computed_ = 0;
};

}  // namespace tarvik::monitor

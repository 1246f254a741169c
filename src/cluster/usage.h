// The usage snapshot: everything a usage screen shows about one node in
// one record (Service::CollectUsageSnapshot), its JSON form and its chart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/time.h"
#include "history/percentile.h"

namespace tarvik::cluster {

// JSON keys: cluster_id, cluster_name, range, generated_at, live, top, du,
// series (left out when empty; its points keep the keys "Timestamp",
// "TotalMbps", "RxMbps", "TxMbps", "Interface"), p95_total_mbps,
// max_total_mbps, avg_total_mbps, and, left out when empty,
// top_iface_name, top_iface_mbps, du_error, top_error, history_error.
struct UsageSnapshot {
  std::string ClusterID;
  std::string ClusterName;
  std::string Range;  // the range word as passed
  base::Time GeneratedAt;
  agentapi::StatsResponse Live;
  agentapi::TopResponse Top;                         // empty when the call failed (TopError)
  agentapi::DUResponse DU;                           // empty when the call failed (DUError)
  std::vector<history::NodeSamplePoint> NodeSeries;  // the primary interface, oldest first
  double P95TotalMbps = 0;
  double MaxTotalMbps = 0;
  double AvgTotalMbps = 0;
  std::string TopIfaceName;  // the primary interface, "" when there is none
  double TopIfaceMbps = 0;   // the primary interface's mean, = AvgTotalMbps
  std::string DUError;
  std::string TopError;
  std::string HistoryError;  // also "history store not configured"
};

// The parts of a snapshot to collect, for a reader that shows only some:
// the calls and history passes whose results would go unseen are not made
// and their fields stay empty.
struct UsageParts {
  bool processes_and_folders = true;  // Top and DU (with their errors)
  bool history = true;                // the series, its figures and HistoryError
};
[[nodiscard]] base::Status readJson(base::json::Value v, UsageSnapshot& out, std::string_view key);
void writeJson(base::JsonWriter& w, const UsageSnapshot& value);

// The chart of the snapshot's series: titled "<node> — <interface> network
// usage (<range>)" when `title` is empty ("node network usage" while the
// snapshot names no interface), with the P95, max and avg subtitle; the
// placeholder chart below 2 points. The renderer's error unchanged.
[[nodiscard]] base::Result<std::string> RenderUsageChartPNG(std::string_view title,
                                                            const UsageSnapshot& snapshot);

}  // namespace tarvik::cluster

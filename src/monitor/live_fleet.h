// The live fleet view (view 6): every registered node's live CPU, memory,
// network rate, 24 h 95th-percentile rate, disk use and uplink, read from
// all agents in parallel and collected again 5 s after each collection while
// the view is open. Rows sort by five keys and can be pinned to the top.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "cluster/model.h"
#include "history/network_store.h"
#include "monitor/commands.h"
#include "monitor/live_fleet_state.h"
#include "monitor/model.h"
#include "tui/key.h"
#include "tui/style.h"

namespace tarvik::cluster {
class Service;
}

namespace tarvik::monitor {

inline constexpr int kLiveRowsPerPage = 14;
inline constexpr auto kLiveRefreshEvery = std::chrono::seconds(5);
inline constexpr auto kLiveCollectLimit = std::chrono::seconds(25);
inline constexpr auto kLiveCallLimit = std::chrono::seconds(5);
inline constexpr auto kLiveSampleGap = std::chrono::milliseconds(700);
inline constexpr std::size_t kLiveMaxWorkers = 16;
inline constexpr auto kLiveHistorySpan = std::chrono::hours(24);

inline constexpr std::string_view kCmdFetchLive = "fetchLive";
inline constexpr std::string_view kCmdLiveFleetTick = "liveFleetTick";

// One collection's rows (registry order), or why the registry could not be
// read.
struct MonitorLiveMsg {
  std::vector<LiveClusterStat> entries;
  std::optional<base::Error> err;
};

// The view's 5 s timer of cycle `seq`.
struct LiveAutoTickMsg {
  std::uint64_t seq = 0;
};

// Collection (live_collect.cpp).

// The seams of one node's row: the agent read and the node's history.
struct LiveHistoryFigures {
  std::string uplink;
  double p95_mbps = 0;
  double last_mbps = 0;
  bool has_series = false;
};
struct LiveRowSources {
  std::function<base::Result<agentapi::StatsResponse>(const base::Context&, const std::string& id)>
      stats;
  // Nothing when there is no history (or it cannot be read).
  std::function<std::optional<LiveHistoryFigures>(const std::string& id)> history;
  // The pause between the two samples; false when it was cut short.
  std::function<bool(std::chrono::milliseconds)> wait;
};

// The row of one node, within `limit` (the whole collection's limit).
[[nodiscard]] LiveClusterStat collectLiveRow(const base::Context& limit,
                                             const LiveRowSources& sources,
                                             const cluster::Cluster& c);
// The rows of every node of the list, read by at most 16 workers; slot i
// holds node i's row.
[[nodiscard]] std::vector<LiveClusterStat> collectLiveRows(
    const base::Context& limit, const LiveRowSources& sources,
    const std::vector<cluster::Cluster>& nodes);
// The uplink, its 24 h P95 and its last rate from the node's history in
// `store`, streamed; a file unchanged since the cache saw it is not read.
[[nodiscard]] std::optional<LiveHistoryFigures> liveHistoryFigures(
    const history::NetworkStore& store, LiveHistoryCache& cache, const std::string& id,
    base::Time now);
[[nodiscard]] std::shared_ptr<LiveHistoryCache> newLiveHistoryCache();
// The whole collection over the service's registry, agents and history.
[[nodiscard]] MonitorLiveMsg collectLiveFleet(const base::Context& ctx, cluster::Service& svc,
                                              LiveHistoryCache& cache,
                                              const std::shared_ptr<LiveCloseSignal>& close);

// Loopback or virtual, so never the live uplink.
[[nodiscard]] bool isLiveVirtual(std::string_view name);

// State rules (live_fleet.cpp).

// The "L" key: opens the view and starts a collection unless one runs.
[[nodiscard]] Cmds openLiveView(MonitorModel& m);
[[nodiscard]] Cmds handleLiveKey(MonitorModel& m, const tui::Key& key);
[[nodiscard]] Cmds onLiveMsg(MonitorModel& m, const MonitorLiveMsg& msg);
[[nodiscard]] Cmds onLiveTick(MonitorModel& m, const LiveAutoTickMsg& msg);
// After every key: a collection running when the view has closed stops
// waiting.
void closeLiveIfLeft(MonitorModel& m);
// Starts a collection (loading on) unless one is under way.
[[nodiscard]] Cmds startLiveCollection(MonitorModel& m);

// Drawing (view_live_fleet.cpp).

// A copy of the rows: pinned first, then by the sort key, higher first;
// stable.
[[nodiscard]] std::vector<LiveClusterStat> sortedLiveEntries(const LiveFleetState& live);
// "cpu", "ram", "net", "p95", "disk" (any other key reads "cpu").
[[nodiscard]] std::string_view liveSortLabel(int sort);
// (rows + 13) / 14, at least 1.
[[nodiscard]] int livePageCount(std::size_t rows);
// The text in the critical style at or above crit, the warn style at or
// above warn, else the ok style.
[[nodiscard]] std::string colorByThreshold(std::string_view text, double value, double warn,
                                           double crit);
[[nodiscard]] std::string renderLiveDashboard(const MonitorModel& m, int w);

}  // namespace tarvik::monitor

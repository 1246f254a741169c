// The live fleet view's state inside the monitor model: the rows of the last
// collection and the view's navigation, pins and refresh cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"

namespace tarvik::monitor {

// One node's row.
struct LiveClusterStat {
  std::string cluster_id;
  std::string name;
  std::string host;  // collected, not shown
  bool reachable = false;  // the first sample succeeded
  // Why the row has no figures: "agent not installed" or the first
  // sample's error; empty otherwise.
  std::string err;
  double cpu_percent = 0;
  double mem_percent = 0;
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  double disk_use_pct = 0;  // the fullest disk, 0 without disks
  double net_mbps = 0;
  double p95_mbps = 0;  // the uplink's over the last 24 h, 0 without history
  bool has_history = false;  // the uplink has samples in the last 24 h (p95_mbps may be 0)
  std::string uplink;   // empty when unknown
  std::string host_name;  // as the agent reports it; collected, not shown
};

// Ends the waits of one collection when the view closes; shared between the
// model and the collection's threads.
class LiveCloseSignal {
 public:
  // A child of `parent` that also ends when close() is (or was) called.
  [[nodiscard]] base::Context attach(const base::Context& parent);
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;                // guarded by mu_
  std::vector<base::Context> waits_;   // guarded by mu_
};

// What one node's history gave last time, kept while its file is unchanged.
class LiveHistoryCache;

struct LiveFleetState {
  std::vector<LiveClusterStat> entries;  // in registry order
  bool loading = false;                  // a collection is under way
  std::string error;                     // of the last collection; empty after a success
  int page = 0;                          // from 0
  int sort = 0;                          // 0 cpu, 1 ram, 2 net, 3 p95, 4 disk
  std::set<std::string> pinned;          // node ids
  int cursor = 0;                        // index in the sorted list
  // The cycle of the armed 5 s tick; a tick of another cycle is dropped.
  std::uint64_t tick_seq = 0;
  // The running collection's close signal (null when none runs).
  std::shared_ptr<LiveCloseSignal> close;
  // Shared by the collections of this monitor.
  std::shared_ptr<LiveHistoryCache> history_cache;
};

}  // namespace tarvik::monitor

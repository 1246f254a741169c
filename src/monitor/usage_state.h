// The usage view's state in the monitor model and the message of one
// collection. Every collection is numbered; only the newest one asked for
// may change the view, and only while its node is still the active one, so
// a slow earlier collection never replaces a later snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cluster/usage.h"

namespace tarvik::monitor {

struct UsageState {
  std::string range;     // the range shortcut collected over; "live" once the view opened
  bool loading = false;  // a collection is under way
  std::shared_ptr<const cluster::UsageSnapshot> snap;  // null until the first success
  std::optional<base::Error> err;                      // of the last collection applied
  std::uint64_t seq = 0;                               // the newest collection asked for
};

// The end of collection `seq` for node `cluster_id`.
struct MonitorUsageMsg {
  std::uint64_t seq = 0;
  std::string cluster_id;
  std::shared_ptr<const cluster::UsageSnapshot> snap;  // null on error
  std::optional<base::Error> err;
};

}  // namespace tarvik::monitor

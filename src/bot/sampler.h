// The history sampler: every interval, the live statistics of each node
// with an installed agent become a network sample (rates from the byte
// counters of the previous read), an availability sample and a capacity
// sample in the history files.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/time.h"
#include "bot/worker.h"
#include "cluster/service.h"
#include "history/network_store.h"

namespace tarvik::bot {

struct SamplerIfaceCounter {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// One node's last successful read.
struct SamplerState {
  base::Time timestamp;
  std::map<std::string, SamplerIfaceCounter> counters;
};

// The sampler's memory: node id to its last read. Entries are replaced,
// never removed. Thread-safe; the lock is held only for the map access.
class SamplerStates {
 public:
  [[nodiscard]] std::optional<SamplerState> get(const std::string& node_id) const;
  void put(const std::string& node_id, SamplerState state);

 private:
  mutable std::mutex mu_;
  std::map<std::string, SamplerState> states_;  // guarded by mu_
};

// The reply's interfaces as samples at `now`: Mbps from the byte
// differences since `previous` (0 without one, for a new interface, for a
// counter that went down, or under 0.1 s elapsed); drops as totals.
[[nodiscard]] std::vector<history::InterfaceSample> samplerRates(
    const std::optional<SamplerState>& previous, const std::vector<agentapi::NetworkStat>& network,
    base::Time now);
// The counters of the reply, stamped `now`.
[[nodiscard]] SamplerState samplerStateOf(const std::vector<agentapi::NetworkStat>& network,
                                          base::Time now);

// One pass over the nodes in list order (times from the service's clock),
// each read and VM listing within 6 s of `ctx`; ends before the next node
// once `ctx` ends. Logs "history sampler: <node>: <error>" for a failed
// read and "history sampler: append <node>: <error>" for a network append.
void sampleOnce(const base::Context& ctx, cluster::Service& service, SamplerStates& states,
                LineLog& log);

// A pass at once, then one each `interval` (30 s when not above 0) until
// `ctx` ends; a tick that falls due during a pass runs right after it.
// Returns at once without a network history store.
void runHistorySampler(const base::Context& ctx, cluster::Service& service, base::Duration interval,
                       SamplerStates& states, LineLog& log);

}  // namespace tarvik::bot

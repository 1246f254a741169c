// The monitor's sampling state: byte counters of two successive agent
// samples turned into per-interface rates, the selected interface, the VM
// alert texts of the last VM check, and the alert lines derived from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/time.h"
#include "cluster/model.h"

namespace tarvik::monitor {

// Megabits (10^6 bits) per second, two decimals.
struct IfaceRate {
  double rx_mbps = 0;
  double tx_mbps = 0;
  bool operator==(const IfaceRate&) const = default;
};

using IfaceRates = std::map<std::string, IfaceRate>;

struct MonitorRuntime {
  // Thresholds of the alert lines; fixed when the monitor starts.
  cluster::AlertPolicy policy;
  // The interface the overview shows and the RX/TX lines test.
  std::string selected_iface;
  // Time of the previous sample; zero before the first.
  base::Time prev_at;
  std::map<std::string, agentapi::NetworkStat> prev_net;
  // The newest rate of every interface the newest sample reported and that
  // has had two samples since the last reset.
  IfaceRates rates;
  std::vector<std::string> vm_warnings;
  // Arrival of the last VM check result; zero before the first.
  base::Time vm_last_check;

  // Folds one successful sample in. `now` stands in for a zero sample time.
  // A counter that went down gives 0 for that interval; samples not later
  // than the previous one change no rate. An interface the sample no longer
  // reports loses its rate, so a vanished interface never keeps a frozen
  // figure (nor stays a sustained-traffic candidate).
  void update(const agentapi::StatsResponse& sample, base::Time now);

  // What a change of active node clears; policy and selection stay.
  void reset();
};

// current - previous, or 0 when the counter went down.
[[nodiscard]] std::uint64_t diffCounter(std::uint64_t current, std::uint64_t previous);
// Two decimals, halves away from zero.
[[nodiscard]] double round2(double x);

// The interface names of the list, sorted by bytes; duplicates stay.
[[nodiscard]] std::vector<std::string> interfaceNames(
    const std::vector<agentapi::NetworkStat>& network);

// The CPU percent to show: the agent's usage when above zero, else the
// 1-minute load per logical core as a percent (at most 100).
[[nodiscard]] double currentCPUPct(const agentapi::StatsResponse& sample);

// The disk to show: a critical one before any other, then the fullest; the
// first of equals. None for an empty list.
[[nodiscard]] std::optional<agentapi::DiskStats> worstDisk(
    const std::vector<agentapi::DiskStats>& disks);

// The alert lines of the sample under the runtime's policy, in their fixed
// order: CPU, RAM, swap, per disk (high, critical, warning), selected
// interface RX and TX, sustained-traffic candidates (by rate, then name;
// three at most and a count of the rest), VM warnings. Text from the node
// (mounts, disk warnings, interface names, VM warnings) is sanitized.
// Reads only its arguments.
[[nodiscard]] std::vector<std::string> collectAlerts(const MonitorRuntime& runtime,
                                                     const agentapi::StatsResponse& sample);

}  // namespace tarvik::monitor

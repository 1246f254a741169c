// Pure functions over network history: the choice of a node's busiest real
// interface, one interface's time series, and percentiles of such a series.
// They read nothing and keep no state. A rate here is the larger of the
// receive and transmit rates of a sample, in Mbps (10^6 bits per second).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"
#include "history/network_store.h"

namespace tarvik::history {

// One point of one interface's series. As JSON its keys are "Timestamp",
// "TotalMbps", "RxMbps", "TxMbps" and "Interface".
struct NodeSamplePoint {
  base::Time timestamp;
  double total_mbps = 0;  // max(rx_mbps, tx_mbps), not their sum
  double rx_mbps = 0;
  double tx_mbps = 0;
  std::string interface;
  bool operator==(const NodeSamplePoint&) const = default;
};
[[nodiscard]] base::Status readJson(base::json::Value v, NodeSamplePoint& out,
                                    std::string_view key);
void writeJson(base::JsonWriter& w, const NodeSamplePoint& value);

// Loopback or virtual: empty, or (lower-cased) starting with one of lo,
// docker, br-, br, veth, vnet, tap, virbr, cni, flannel, wg, tun,
// tailscale, zt, ipsec, kube, cilium, ovs, podman, dummy.
[[nodiscard]] bool isVirtualIface(std::string_view name);

// Per-name sums of max(rx, tx) over the real interfaces of the snapshots
// added, for choosing the primary interface while streaming a history file.
// Names are compared exactly.
class InterfaceAverages {
 public:
  void add(const NetworkSnapshot& snapshot);
  // The name with the highest average; "" when no real interface was seen.
  // Among equal averages the first name in byte order.
  [[nodiscard]] std::string busiest() const;

 private:
  struct Sum {
    bool real = false;  // virtual names are kept only to skip the test next time
    double total = 0;
    std::size_t count = 0;
  };
  std::map<std::string, Sum, std::less<>> sums_;
};

// The busiest real interface of the snapshots, or "".
[[nodiscard]] std::string PrimaryInterface(const std::vector<NetworkSnapshot>& snapshots);

// Collects one interface's points while streaming snapshots: the first
// sample of each snapshot whose name equals `name` exactly.
class SeriesBuilder {
 public:
  explicit SeriesBuilder(std::string name) : name_(std::move(name)) {}
  void add(const NetworkSnapshot& snapshot);
  // The points sorted by time, oldest first (equal stamps in no fixed
  // order); the builder is left empty.
  [[nodiscard]] std::vector<NodeSamplePoint> take();

 private:
  std::string name_;
  std::vector<NodeSamplePoint> points_;
};

// The series of `name` (the primary interface when `name` is empty; it is
// not trimmed), ordered by time.
[[nodiscard]] std::vector<NodeSamplePoint> AggregateNodeSeries(
    const std::vector<NetworkSnapshot>& snapshots, std::string_view name);

// The p-th percentile (p clamped to 0..100) of the values by linear
// interpolation between the ranks floor and ceil of (p/100)(n-1); 0 for no
// values. Reorders `values`.
[[nodiscard]] double percentileOf(std::vector<double>& values, double p);
// percentileOf the series' total_mbps.
[[nodiscard]] double PercentileMbps(const std::vector<NodeSamplePoint>& series, double p);

// The figures every report shows of a series; all 0 without points.
struct SeriesSummary {
  double p95_mbps = 0;
  double avg_mbps = 0;
  double max_mbps = 0;  // the largest total, starting from 0
  std::size_t samples = 0;
};
[[nodiscard]] SeriesSummary summarizeSeries(const std::vector<NodeSamplePoint>& series);

}  // namespace tarvik::history

// The interface percentile report: the 95th percentile, mean and maximum
// rate of one named interface of a node over a range of its network
// history (Service::CollectInterfaceP95), and its chart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "history/percentile.h"
#include "history/range.h"

namespace tarvik::cluster {

// Kept in memory only; callers print its values. Rates are totals
// (max(rx, tx) per sample) in Mbps, all 0 without points.
struct InterfaceP95Report {
  std::string ClusterName;
  std::string ClusterID;
  std::string Interface;  // as asked for, trimmed
  history::RangeShortcut Range;
  std::size_t Samples = 0;
  double P95Mbps = 0;
  double AvgMbps = 0;
  double MaxMbps = 0;
  std::vector<history::NodeSamplePoint> Series;  // oldest first
  // The interfaces the range holds when it holds none of this name, in
  // order, at most kKnownInterfacesShown.
  std::vector<std::string> KnownInterfaces;
};

inline constexpr std::size_t kKnownInterfacesShown = 8;

}  // namespace tarvik::cluster

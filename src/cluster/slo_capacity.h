// Availability and capacity reports over a node's local history files.
// The tallies are fed one history record at a time, so a report over a long
// history needs memory for its VMs and mounts only, never for the records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"

namespace tarvik::cluster {

struct AvailabilityVM {
  std::string name;
  double availability = 0;  // percent of `samples` in which it ran
  std::int64_t samples = 0;
  std::int64_t running = 0;
  bool operator==(const AvailabilityVM&) const = default;
};

struct AvailabilityReport {
  std::string cluster;
  std::string range;  // filled in by the caller
  std::int64_t samples = 0;
  std::int64_t up_samples = 0;
  double availability = 0;  // percent; 0 without samples
  std::vector<AvailabilityVM> vms;  // sorted by name (bytes)
  bool operator==(const AvailabilityReport&) const = default;
};

struct CapacityForecastItem {
  std::string mount;
  double used_pct = 0;
  double slope_bytes_sec = 0;
  // 0 when already at the mark; +infinity when not growing.
  double days_to_90 = 0;
  double days_to_95 = 0;
  bool operator==(const CapacityForecastItem&) const = default;
};

struct CapacityForecastReport {
  std::string cluster;
  std::int64_t samples = 0;
  std::vector<CapacityForecastItem> items;  // largest used share first
  // The longest time a mount's trend spans, in seconds; not in the JSON
  // document, which keeps its fields.
  double span_seconds = 0;
  bool operator==(const CapacityForecastReport&) const = default;
};

[[nodiscard]] base::Status readJson(base::json::Value v, AvailabilityVM& out,
                                    std::string_view key);
[[nodiscard]] base::Status readJson(base::json::Value v, AvailabilityReport& out,
                                    std::string_view key);
// A null day count reads as +infinity.
[[nodiscard]] base::Status readJson(base::json::Value v, CapacityForecastItem& out,
                                    std::string_view key);
[[nodiscard]] base::Status readJson(base::json::Value v, CapacityForecastReport& out,
                                    std::string_view key);
void writeJson(base::JsonWriter& w, const AvailabilityVM& value);
void writeJson(base::JsonWriter& w, const AvailabilityReport& value);
// An infinite day count is written as null.
void writeJson(base::JsonWriter& w, const CapacityForecastItem& value);
void writeJson(base::JsonWriter& w, const CapacityForecastReport& value);

// Counts availability records. `vm_filter` (trimmed) keeps only VM names
// equal to it without regard to case; blank keeps every VM. VM names are
// told apart exactly.
class AvailabilityTally {
 public:
  explicit AvailabilityTally(std::string_view vm_filter);
  void add(const history::AvailabilitySnapshot& record);
  [[nodiscard]] AvailabilityReport report(std::string cluster) const;

 private:
  struct Counts {
    std::int64_t samples = 0;
    std::int64_t running = 0;
  };
  std::string filter_;
  std::int64_t samples_ = 0;
  std::int64_t up_ = 0;
  std::map<std::string, Counts> vms_;
};

// Keeps, per mount, the oldest and the newest point with a non-zero total:
// the forecast is the straight line through the two.
class CapacityTally {
 public:
  void add(const history::CapacitySnapshot& record);
  [[nodiscard]] CapacityForecastReport report(std::string cluster) const;

 private:
  struct Point {
    base::Time at;
    double used = 0;
    double total = 0;
  };
  struct Span {
    Point oldest;
    Point newest;
    std::int64_t points = 0;
  };
  std::int64_t samples_ = 0;
  std::map<std::string, Span> mounts_;
};

}  // namespace tarvik::cluster

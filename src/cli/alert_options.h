// What `cluster alert set` does to a node's alert policy with the options
// it was given, apart from parsing them and from the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cluster/model.h"

namespace tarvik::cli {

// The options as given: a threshold of 0 or less leaves the policy's
// value, an option not given is nothing.
struct AlertSetOptions {
  double cpu = 0;
  double ram = 0;
  double swap = 0;
  double disk = 0;
  double net_mbps = 0;
  std::optional<bool> sustain_enabled;
  std::optional<std::string> sustain_iface;  // trimmed
  std::optional<std::string> include_csv;
  std::optional<std::string> exclude_csv;
  std::optional<double> sustain_mbps;            // kept unless above 0
  std::optional<std::int64_t> sustain_minutes;   // kept unless above 0
  std::optional<std::int64_t> cooldown_minutes;  // kept unless above 0
};

// The policy with the options applied. Every sustained-rule option given
// switches that rule on, unless sustain_enabled is given too and says
// otherwise; a sustained-rule option that keeps its old value still counts
// as given.
[[nodiscard]] cluster::AlertPolicy applyAlertOptions(cluster::AlertPolicy policy,
                                                     const AlertSetOptions& options);

}  // namespace tarvik::cli

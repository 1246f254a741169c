// The closed range of whole numbers a value must lie in, declared once
// beside the option or the field it bounds, so the option layer that
// refuses a typed value and the service layer or the document reader that
// checks the value again hold the same bound (cli::OptionSet::within takes
// one; each reader words its own refusal).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tarvik::base {

struct ValueRange {
  static constexpr std::int64_t kNoUpperBound = std::numeric_limits<std::int64_t>::max();
  std::int64_t min = 0;
  std::int64_t max = kNoUpperBound;

  [[nodiscard]] constexpr bool holds(std::int64_t v) const { return v >= min && v <= max; }
};

// How a refusal states the range: "must be 1 or more", "must be from 1
// to 65535".
[[nodiscard]] inline std::string mustText(ValueRange range) {
  if (range.max == ValueRange::kNoUpperBound)
    return "must be " + std::to_string(range.min) + " or more";
  return "must be from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

// A TCP port: a node's SSH port, an agent's listen port, a proxy's port.
inline constexpr ValueRange kPortRange{1, 65535};
// The service layer's refusal of a port given as --port, in the words its
// callers have always read.
[[nodiscard]] inline std::string portRangeRefusal() {
  return "--port must be in range " + std::to_string(kPortRange.min) + ".." +
         std::to_string(kPortRange.max);
}

}  // namespace tarvik::base

// The range words of the availability and capacity commands.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tarvik::cli {

struct SinceRange {
  base::Time start;  // the zero time: no bound
  std::string label;
};

// 1d/day/24h, 7d/week, 30d/1mo/month/"" and all; any other duration text
// (negative ones too) counts back from `now` and is its own label. Else
// "invalid range %q (use 1d|7d|30d|all)" with the text as given.
[[nodiscard]] base::Result<SinceRange> parseSinceRange(std::string_view text, base::Time now);

}  // namespace tarvik::cli

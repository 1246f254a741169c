// The words with which history queries name their time range.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace tarvik::history {

// A range word. The canonical ones are "1h", "1d", "1mo", "all" and
// "live"; ParseRangeShortcut gives only these. Any other text is carried
// as it is: it has no bound and labels itself.
struct RangeShortcut {
  std::string word;

  // "last 1h", "last 24h", "last 30d", "all time", "live"; any other word
  // unchanged.
  [[nodiscard]] std::string Label() const;
  // The lower bound at `now`: an hour, 24 hours or 720 hours back for the
  // canonical "1h", "1d" and "1mo"; the zero time (no bound) for every
  // other word, "30d" included.
  [[nodiscard]] base::Time Since(base::Time now) const;

  bool operator==(const RangeShortcut&) const = default;
};

// Trims the text and reads it case-sensitively: "" -> all; 1h, hour -> 1h;
// 1d, 24h, day -> 1d; 1mo, 30d, month -> 1mo; all; live, now -> live.
// Nothing for any other text (callers report their own usage error).
[[nodiscard]] std::optional<RangeShortcut> ParseRangeShortcut(std::string_view text);

}  // namespace tarvik::history

// The monitor's settings file ("tui_settings.json" in the data directory:
// refresh interval, network page size, history range) and the history range
// words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tarvik::monitor {

inline constexpr std::string_view kSettingsFileName = "tui_settings.json";

// The file's values as read; 0 and "" where a key is missing.
struct TuiSettings {
  std::int64_t refresh_millis = 0;
  std::int64_t page_size = 0;
  std::string history_range;
  bool operator==(const TuiSettings&) const = default;
};

// Writes the three keys (refresh raised to at least 500 ms, page size
// clamped to 5..50) as two-space indented JSON and a newline. The file is
// replaced whole through a temporary file and a rename (0600); a missing
// directory is created 0700. Fails with "settings path is empty" for a blank
// path, else with the directory, encoding or write error as it comes.
[[nodiscard]] base::Status saveTUISettings(const std::string& path, std::int64_t refresh_millis,
                                           std::int64_t page_size, std::string_view label);

// A missing file gives zeros and no error. Fails with "settings path is
// empty", a read error, or an error when the text is not such a JSON object.
[[nodiscard]] base::Result<TuiSettings> loadTUISettings(const std::string& path);

// The span of network history the monitor loads and keeps.
struct HistoryRange {
  std::string label;  // "1h", "24h", "7d", "30d" or "all"
  base::Time since;   // lower bound, fixed when parsed; zero for "all"
  bool all = false;
  bool operator==(const HistoryRange&) const = default;
};

// Trimmed and lower-cased: "1h"; "1d", "24h"; "7d", "1w"; "1m" (thirty
// days), "30d", "month"; "all". `now` is the current time. Fails with
// "invalid range, allowed: 1h|24h|7d|30d|all".
[[nodiscard]] base::Result<HistoryRange> parseHistoryRange(std::string_view text, base::Time now);
// "30d" from `now`.
[[nodiscard]] HistoryRange defaultHistoryRange(base::Time now);
// How far back the range reaches (zero for "all" or an unknown label).
[[nodiscard]] base::Duration historyRangeSpan(const HistoryRange& range);

}  // namespace tarvik::monitor

/*
 * Writes the monitor's settings to a JSON file, reads them back, and turns history range words
 * into time bounds. Saving and loading share one field table and one file rule, so both sides use
 * the same keys. The limits on values are applied when saving; loading applies none. A range word
 * is first mapped to its label, and spanOf then gives the label's length.
 */
#include "monitor/settings_file.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/fs.h"
#include "base/json_codec.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/text.h"
#include "base/trust.h"

namespace tarvik::monitor {

namespace {

// The settings file lies in the data directory itself.
constexpr base::trust::FileRule kSettingsRule{"settings file"};

constexpr auto kFields = std::to_array<base::json::Field<TuiSettings>>({
    base::json::field<&TuiSettings::refresh_millis>("refresh_millis"),
    base::json::field<&TuiSettings::page_size>("page_size"),
    base::json::field<&TuiSettings::history_range>("history_range"),
});

// `word` must be lower case, since the input is lower-cased before the compare. Except for "all",
// `label` needs a branch in spanOf, or the lower bound would be `now` itself.
struct RangeWord {
  std::string_view word;
  std::string_view label;
};
constexpr auto kRangeWords = std::to_array<RangeWord>({
    {"1h", "1h"},
    {"1d", "24h"},
    {"24h", "24h"},
    {"7d", "7d"},
    {"1w", "7d"},
    {"1m", "30d"},
    {"30d", "30d"},
    {"month", "30d"},
    {"all", "all"},
});

base::Duration spanOf(std::string_view label) {
  using namespace std::chrono_literals;
  if (label == "1h") return 1h;
  if (label == "24h") return 24h;
  if (label == "7d") return 7 * 24h;
  if (label == "30d") return 30 * 24h;
  return {};
}

}  // namespace

base::Status saveTUISettings(const std::string& path, std::int64_t refresh_millis,
                             std::int64_t page_size, std::string_view label) {
  if (base::trimSpace(path).empty()) return base::fail("settings path is empty");
  // A refresh of 200 becomes 500, but there is no upper limit; a page size of 80 becomes 50. The
  // label is written unchecked.
  TuiSettings s{std::max<std::int64_t>(refresh_millis, 500),
                std::clamp<std::int64_t>(page_size, 5, 50), std::string(label)};
  base::JsonWriter w(base::JsonStyle{.indent = "  "});
  base::json::writeObject(w, s, kFields);
  if (w.error()) return base::fail(*w.error());
  return base::trust::replaceFile(base::path::dir(path), path, w.take() + "\n", kSettingsRule);
}

base::Result<TuiSettings> loadTUISettings(const std::string& path) {
  if (base::trimSpace(path).empty()) return base::fail("settings path is empty");
  bool opened = false;
  auto text = base::trust::readFile(base::path::dir(path), path, kSettingsRule, &opened);
  if (!text) {
    // Only a failed open counts as a missing file; a not-exist error that comes after opening is
    // reported like the others.
    if (!opened && base::is(text.error(), base::ErrNotExist)) return TuiSettings{};
    return base::fail(text.error());
  }
  // The parser owns the memory that `root` points into, so it must live until readObject is done.
  simdjson::dom::parser parser;
  auto root = base::json::parse(parser, *text);
  if (!root) return base::fail(root.error());
  if (!root->is_object()) return base::fail(base::json::typeError(*root, "", "tuiSettings"));
  TuiSettings out;
  if (auto st = base::json::readObject(*root, out, kFields, ""); !st) return base::fail(st.error());
  return out;
}

base::Result<HistoryRange> parseHistoryRange(std::string_view text, base::Time now) {
  std::string word = base::toLower(base::trimSpace(text));
  for (const auto& w : kRangeWords) {
    if (w.word != word) continue;
    if (w.label == "all") return HistoryRange{"all", {}, true};
    // For " 1W " the word is "1w", the label "7d" and the lower bound 168 hours before `now`.
    return HistoryRange{std::string(w.label), now.utc().add(-spanOf(w.label)), false};
  }
  return base::fail("invalid range, allowed: 1h|24h|7d|30d|all");
}

HistoryRange defaultHistoryRange(base::Time now) {
  return HistoryRange{"30d", now.utc().add(-spanOf("30d")), false};
}

base::Duration historyRangeSpan(const HistoryRange& range) {
  return range.all ? base::Duration{} : spanOf(range.label);
}

}  // namespace tarvik::monitor

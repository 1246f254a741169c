/*
 * Keeps one "<bot id> <offset>" line per bot in a small text file. Loading and saving both go
 * through readSaved, which parses the whole file and drops what parseLine rejects; saving then
 * rebuilds the full text and replaces the file. The read and the replacement are separate steps
 * with no lock here, so one writer at a time is assumed.
 */
#include "bot/offset_file.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "base/trust.h"

namespace tarvik::bot {

namespace {

using Saved = std::vector<std::pair<std::string, std::int64_t>>;

constexpr base::trust::FileRule kOffsetRule{"bot offset file"};

// The offset file lies in <data dir>/bot/telegram.
std::string dataDirOf(const std::string& path) {
  // Goes up three levels: "/d/bot/telegram/offset" gives "/d". A path of another depth would give
  // the wrong directory.
  return base::path::dir(base::path::dir(base::path::dir(path)));
}

// "<bot id> <offset>"; nothing for any other line.
std::optional<std::pair<std::string, std::int64_t>> parseLine(std::string_view line) {
  line = base::trimSpace(line);
  auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view number = line.substr(space + 1);
  std::int64_t offset = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), offset);
  // The number must fill the rest of the line: "42 17" reads as 17, while "42 17x", "42 -1", a
  // second space or a value beyond 64 bits drops the line.
  if (ec != std::errc() || end != number.data() + number.size() || offset < 0) return std::nullopt;
  return std::pair{std::string(line.substr(0, space)), offset};
}

Saved readSaved(const std::string& path) {
  Saved saved;
  auto content = base::trust::readFile(dataDirOf(path), path, kOffsetRule);
  if (!content) return saved;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    if (auto entry = parseLine(rest.substr(0, end))) saved.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return saved;
}

}  // namespace

std::string offsetFilePath(const std::string& data_dir) {
  return base::path::join({data_dir, "bot", "telegram", "offset"});
}

std::int64_t loadOffset(const std::string& path, std::string_view bot_id) {
  for (const auto& [id, offset] : readSaved(path)) {
    // The first line of a bot wins, and saveOffset writes the new value at that same place.
    if (id == bot_id) return offset;
  }
  return 0;
}

base::Status saveOffset(const std::string& path, std::string_view bot_id, std::int64_t offset) {
  if (auto st = base::trust::makeDirs(dataDirOf(path), path, kOffsetRule.what); !st) return st;
  std::string text;
  bool written = false;
  for (const auto& [id, saved] : readSaved(path)) {
    if (id == bot_id) {
      // Later lines of the same bot are left out, so a save also removes duplicates.
      if (written) continue;
      written = true;
      text += id + " " + std::to_string(offset) + "\n";
    } else {
      text += id + " " + std::to_string(saved) + "\n";
    }
  }
  if (!written) text += std::string(bot_id) + " " + std::to_string(offset) + "\n";
  return base::trust::replaceFile(dataDirOf(path), path, text, kOffsetRule);
}

}  // namespace tarvik::bot

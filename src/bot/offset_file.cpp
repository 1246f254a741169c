#include "bot/offset_file.h"

#include <charconv>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tarvik::bot {

std::string offsetFilePath(const std::string& data_dir) {
  return base::path::join({data_dir, "bot", "telegram", "offset"});
}

std::int64_t loadOffset(const std::string& path, std::string_view bot_id) {
  auto content = base::fs::readFile(path);
  if (!content) return 0;
  std::string_view text = base::trimSpace(*content);
  auto space = text.find(' ');
  if (space == std::string_view::npos || text.substr(0, space) != bot_id) return 0;
  std::string_view number = text.substr(space + 1);
  std::int64_t offset = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), offset);
  if (ec != std::errc() || end != number.data() + number.size() || offset < 0) return 0;
  return offset;
}

base::Status saveOffset(const std::string& path, std::string_view bot_id, std::int64_t offset) {
  if (auto st = base::fs::mkdirAll(base::path::dir(path), 0700); !st) return st;
  return base::fs::replaceFile(path, std::string(bot_id) + " " + std::to_string(offset) + "\n", 0600);
}

}  // namespace tarvik::bot

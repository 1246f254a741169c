#include "cli/telegram_ids.h"

#include <algorithm>
#include <charconv>

#include "base/quote.h"
#include "base/text.h"

namespace tarvik::cli {

namespace {

bool readInt64(std::string_view text, std::int64_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

base::Result<IDList> parseInt64CSV(std::string_view text) {
  IDList ids;
  if (base::trimSpace(text).empty()) return ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(',', start), text.size());
    std::string_view item = base::trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    std::int64_t id = 0;
    if (!readInt64(item, id)) return base::fail("invalid telegram user id " + base::quote(item));
    ids.push_back(id);
  }
  return ids;
}

IDList normalizeInt64IDs(const IDList& ids) {
  IDList out;
  for (auto id : ids) {
    if (id > 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string formatInt64IDs(const IDList& ids) {
  if (ids.empty()) return "(none)";
  IDList sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (auto id : sorted) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

base::Status Int64SliceFlag::Set(std::string_view text) {
  std::int64_t id = 0;
  if (!readInt64(base::trimSpace(text), id)) return base::fail("invalid user id " + base::quote(text));
  ids.push_back(id);
  return {};
}

bool validTelegramToken(std::string_view token) {
  auto colon = token.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == token.size()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto word = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; };
  return std::all_of(token.begin(), token.begin() + colon, digit) &&
         std::all_of(token.begin() + colon + 1, token.end(), word);
}

std::string telegramBotID(std::string_view token) {
  if (!validTelegramToken(token)) return "";
  return std::string(token.substr(0, token.find(':')));
}

}  // namespace tarvik::cli

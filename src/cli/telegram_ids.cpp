/*
 * Reads, tidies and prints lists of Telegram user ids, and checks the token and API address a bot
 * is to start with. Ids from a comma list and from a repeated flag both go through readInt64, so
 * the two accept the same numbers. An address set in the environment or passed as an argument
 * meets the same checks, and checkTelegramBotStart joins them with the token's. Failures come back
 * as error results, and only Int64SliceFlag keeps anything between calls.
 */
#include "cli/telegram_ids.h"

#include <algorithm>
#include <charconv>

#include "base/env.h"
#include "base/quote.h"
#include "base/text.h"

namespace tarvik::cli {

namespace {

constexpr std::string_view kDefaultAPIBase = "https://api.telegram.org";

// std::from_chars takes a "-" but no "+", so a leading plus is dropped first. The end pointer must
// reach the end of the text, or "12a" would pass as 12; a number beyond 64 bits fails through
// `ec`.
bool readInt64(std::string_view text, std::int64_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool isLoopbackHost(std::string_view host) {
  if (base::toLower(host) == "localhost" || host == "[::1]") return true;
  // Looking at the prefix alone would let a name such as "127.example.com" pass, so the whole host
  // must be digits and dots.
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The host of an authority ("host", "host:port", "[v6]:port").
std::string_view hostOf(std::string_view authority) {
  if (authority.starts_with("[")) {
    // An IPv6 address has colons of its own, so its brackets mark the end, and they stay on:
    // "[::1]:8080" gives "[::1]", the form isLoopbackHost compares with.
    auto end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(0, end + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

base::Result<IDList> parseInt64CSV(std::string_view text) {
  IDList ids;
  if (base::trimSpace(text).empty()) return ids;
  std::size_t start = 0;
  // `start` equal to the size is still a turn, for the empty item after a trailing comma; the last
  // item then sets it to size + 1, which ends the loop. "7, ,8," gives 7 and 8.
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

// Duplicates and ids of 0 or below are printed as they are; normalizeInt64IDs is what removes
// them.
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
  // Rules out an empty part on either side. A second colon needs no test here, as `word` refuses
  // it: "12:ab" passes, "12:a:b" does not.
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

base::Result<std::string> checkTelegramAPIBase(std::string_view text) {
  auto bad = [](std::string_view why) {
    return base::fail("invalid TARVIK_TELEGRAM_API_BASE: " + std::string(why));
  };
  std::string_view base = base::trimSpace(text);
  std::string_view rest;
  bool https = false;
  if (base.starts_with("https://")) {
    https = true;
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
  } else {
    return bad("the scheme must be https (or http to a loopback address)");
  }
  if (rest.find_first_of("?#") != std::string_view::npos)
    return bad("a query or fragment is not allowed");
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return bad("a user part is not allowed");
  std::string_view host = hostOf(authority);
  if (host.empty()) return bad("the host is missing");
  if (!https && !isLoopbackHost(host)) return bad("http is allowed only to a loopback address");
  if (std::any_of(base.begin(), base.end(), [](char c) { return c <= ' ' || c == 0x7f; })) {
    return bad("white space or control characters are not allowed");
  }
  std::string out(base);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

base::Result<std::string> telegramAPIBase() {
  auto value = base::env::lookup("TARVIK_TELEGRAM_API_BASE");
  if (!value || base::trimSpace(*value).empty()) return std::string(kDefaultAPIBase);
  return checkTelegramAPIBase(*value);
}

base::Result<std::string> checkTelegramBotStart(std::string_view token, std::string_view api_base) {
  // Only an empty `api_base` falls back to the environment; one of blanks alone is refused for its
  // scheme.
  auto api = api_base.empty() ? telegramAPIBase() : checkTelegramAPIBase(api_base);
  if (!api) return base::fail(api.error());
  if (!validTelegramToken(base::trimSpace(token)))
    return base::fail(std::string(kTelegramTokenShape));
  return api;
}

}  // namespace tarvik::cli

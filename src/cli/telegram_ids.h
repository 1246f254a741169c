// Lists of Telegram user ids as the bot commands read and print them, the
// shape of a bot token, and what the bot worker checks before it starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvik::cli {

using IDList = std::vector<std::int64_t>;

// Comma-separated ids, items trimmed, empty items skipped; the first item
// that is not a decimal 64-bit integer fails with "invalid telegram user id
// %q". A blank text gives an empty list.
[[nodiscard]] base::Result<IDList> parseInt64CSV(std::string_view text);
// Ids above 0, each once, ascending.
[[nodiscard]] IDList normalizeInt64IDs(const IDList& ids);
// Sorted, joined with ","; "(none)" when empty.
[[nodiscard]] std::string formatInt64IDs(const IDList& ids);

// The repeatable --allow value: each text is one id ("invalid user id %q"
// with the text as typed).
struct Int64SliceFlag {
  IDList ids;
  [[nodiscard]] base::Status Set(std::string_view text);
  [[nodiscard]] std::string String() const { return formatInt64IDs(ids); }
};

// Whether a token has the shape "<digits>:<letters, digits, _ or ->".
[[nodiscard]] bool validTelegramToken(std::string_view token);
// The digits before the ":" of a valid token; "" otherwise.
[[nodiscard]] std::string telegramBotID(std::string_view token);
inline constexpr std::string_view kTelegramTokenShape =
    "bot token has the wrong shape (expected <digits>:<letters, digits, _ or ->)";

// The base address of the Bot API from TARVIK_TELEGRAM_API_BASE, default
// "https://api.telegram.org", without a trailing "/". It must be https, or
// http to a loopback host, with no user part, query or fragment; otherwise
// "invalid TARVIK_TELEGRAM_API_BASE: <why>".
[[nodiscard]] base::Result<std::string> telegramAPIBase();
// The same checks for a given text.
[[nodiscard]] base::Result<std::string> checkTelegramAPIBase(std::string_view base);

// What the bot worker checks before its first call, in this order: the API
// base (`api_base`, or telegramAPIBase() when empty) and the shape of the
// trimmed token (kTelegramTokenShape). Gives the API base. The commands that
// start the worker ask it first, so that no worker is started only to
// refuse at once.
[[nodiscard]] base::Result<std::string> checkTelegramBotStart(std::string_view token,
                                                              std::string_view api_base = {});

}  // namespace tarvik::cli

// Lists of Telegram user ids as the bot commands read and print them, and
// the shape of a bot token.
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

}  // namespace tarvik::cli

// The worker's update offset kept on disk ("bot/telegram/offset" in the data
// directory, 0600), so that a new worker never handles an update an earlier
// one already took. The file names the bot it belongs to (the id before the
// token's ":"), so another bot starts from 0.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarvik::bot {

// <data dir>/bot/telegram/offset
[[nodiscard]] std::string offsetFilePath(const std::string& data_dir);

// The saved offset of that bot; 0 when the file is missing, unreadable,
// damaged or belongs to another bot.
[[nodiscard]] std::int64_t loadOffset(const std::string& path, std::string_view bot_id);

// Replaces the file (directory created 0700).
[[nodiscard]] base::Status saveOffset(const std::string& path, std::string_view bot_id,
                                      std::int64_t offset);

}  // namespace tarvik::bot

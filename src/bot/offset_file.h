// The worker's update offsets kept on disk ("bot/telegram/offset" in the
// data directory, 0600), so that a new worker never handles an update an
// earlier one already took. Each bot has its own, on a line of its own:
// the bot's id (the part of its token before the ":", never the token) and
// its offset. A switch to another bot and back finds each bot's offset
// where it was left. A file of one line, as earlier versions wrote, reads
// as the offset of the bot it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::bot {

// <data dir>/bot/telegram/offset
[[nodiscard]] std::string offsetFilePath(const std::string& data_dir);

// The saved offset of that bot; 0 when the file is missing or unreadable,
// or holds no well-formed line of that bot.
[[nodiscard]] std::int64_t loadOffset(const std::string& path, std::string_view bot_id);

// Replaces that bot's line (or adds it) and keeps the other bots' lines;
// malformed lines are dropped. The file is replaced whole (directory
// created 0700).
[[nodiscard]] base::Status saveOffset(const std::string& path, std::string_view bot_id,
                                      std::int64_t offset);

}  // namespace tarvik::bot

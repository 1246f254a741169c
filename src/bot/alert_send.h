// How the alert evaluations speak: one HTML message handed to a sink that
// sends it to every allowed user, and node text made safe for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "bot/telegram_api.h"
#include "bot/worker.h"

namespace tarvik::bot {

// Takes one finished HTML message; true when it was delivered.
using AlertSink = std::function<bool(const std::string& html)>;

// Sends each message to every id of `user_ids` as a chat id, in the list's
// order; delivered when at least one of them got it. A failed send is a
// line of `log` (the client's error, which never holds the token). The
// client, ids and log must outlive it.
[[nodiscard]] AlertSink sendToUsers(const base::Context& ctx, TelegramClient& client,
                                    const std::vector<std::int64_t>& user_ids, LineLog& log);

// A text from a node or the registry for an HTML message: control and
// escape sequences dropped, then HTML-escaped.
[[nodiscard]] std::string alertText(std::string_view text);

}  // namespace tarvik::bot

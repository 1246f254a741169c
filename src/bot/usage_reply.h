// The usage, traffic, graph and p95 replies, answered by the worker itself
// rather than by the in-process runner: they only read, so the user's lock
// does not refuse them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "bot/telegram_api.h"
#include "cluster/service.h"

namespace tarvik::bot {

// True when the command is one of the four (whatever came of it; every
// reply has been sent), false when it is for the runner. Each takes a
// usage snapshot of the node first (50 s at most, under `ctx`; folders of
// "/"); the sends use `ctx` itself. Every failure is one red reply with
// the sanitized, escaped error in "<pre>"; nothing is logged, and failed
// text sends are ignored. The service needs its network history store.
bool handleBotUsageCommand(const base::Context& ctx, TelegramClient& client,
                           cluster::Service& service, std::int64_t chat_id,
                           std::string_view command);

}  // namespace tarvik::bot

#include "bot/usage_reply.h"
#include "bot/worker.h"

namespace tarvik::bot {

// The alert evaluations, the usage replies and the history sampler plug in
// here; a member left empty is skipped by the loop.
WorkerHooks defaultWorkerHooks() {
  WorkerHooks hooks;
  hooks.usage_reply = [](const WorkerCall& call, std::int64_t chat_id, const std::string& command) {
    return handleBotUsageCommand(call.ctx, call.client, call.service, chat_id, command);
  };
  return hooks;
}

}  // namespace tarvik::bot

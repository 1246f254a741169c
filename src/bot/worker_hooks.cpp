#include <chrono>
#include <memory>

#include "bot/net_alerts.h"
#include "bot/sampler.h"
#include "bot/usage_reply.h"
#include "bot/vm_alerts.h"
#include "bot/worker.h"
#include "cluster/alert_limits.h"

namespace tarvik::bot {
namespace {

// What the evaluations and the sampler remember while the worker runs.
struct WorkerMemory {
  VMAlertState vm;
  NetAlertState net;
  SamplerStates sampler;
};

}  // namespace

// The alert evaluations, the usage replies and the history sampler plug in
// here; a member left empty is skipped by the loop.
WorkerHooks defaultWorkerHooks() {
  auto memory = std::make_shared<WorkerMemory>();
  WorkerHooks hooks;
  hooks.vm_alerts = [memory](const WorkerCall& call) {
    pollAndSendVMAlerts(call.ctx, call.client, call.service, call.settings.allowed_user_ids,
                        call.log, memory->vm);
  };
  hooks.sustained_net_alerts = [memory](const WorkerCall& call) {
    pollAndSendSustainedNetAlerts(call.ctx, call.client, call.service,
                                  call.settings.allowed_user_ids, call.log, memory->net);
  };
  hooks.usage_reply = [](const WorkerCall& call, std::int64_t chat_id, const std::string& command) {
    return handleBotUsageCommand(call.ctx, call.client, call.service, chat_id, command);
  };
  hooks.sampler = [memory](const base::Context& ctx, cluster::Service& service, LineLog& log) {
    runHistorySampler(ctx, service, cluster::kHistorySampleInterval, memory->sampler, log);
  };
  return hooks;
}

}  // namespace tarvik::bot

#include "bot/vm_alerts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "base/text.h"
#include "cli/cluster_runbook.h"
#include "cluster/normalize.h"

namespace tarvik::bot {
namespace {

constexpr auto kVMCheckLimit = std::chrono::seconds(10);
constexpr std::int64_t kDefaultBatchMinutes = 5;
constexpr std::int64_t kDefaultTriggerCooldownMinutes = 30;

std::string runbookNoticeHTML(const cluster::Cluster& node, std::string_view runbook_id) {
  return fmt::format("🟠 <b>runbook auto-triggered</b>\n<b>Cluster:</b> {}\n<b>Runbook:</b> {}",
                     alertText(node.name), alertText(runbook_id));
}

void evaluateNode(const base::Context& ctx, cluster::Service& service, const cluster::Cluster& node,
                  VMAlertState& state, LineLog& log, const AlertSink& sink) {
  // The node comes from this pass's List: its policies are at hand.
  if (!cluster::ensureVMAlertPolicy(node.vm_alerts).enabled) return;
  const cluster::AlertRoutingPolicy routing = cluster::ensureAlertRoutingPolicy(node.alert_routing);
  const cluster::RunbookTrigger trigger = cluster::ensureRunbookTrigger(node.runbook_trigger);

  const auto check_ctx = base::Context::withTimeout(ctx, kVMCheckLimit);
  auto summary = service.CheckVMAlerts(check_ctx, node.id);
  if (!summary) {
    log.line(fmt::format("vm-alert worker: {}: {}", node.name, summary.error().message()));
    return;
  }
  if (!state.decide(node.id, summary->warnings, routing, service.now())) return;
  sink(vmAlertHTML(node, *summary));

  if (!runbookTriggerDue(trigger, *summary, service.now())) return;
  const std::string runbook_id(base::trimSpace(trigger.runbook_id));
  if (auto st = executeRunbookByID(service, runbook_id); !st) {
    log.line(fmt::format("runbook trigger: {}: {}", node.name, st.error().message()));
    return;
  }
  (void)service.TouchRunbookTrigger(node.id, service.now());
  sink(runbookNoticeHTML(node, runbook_id));
}

}  // namespace

bool VMAlertState::decide(const std::string& node_id, const cluster::StringList& warnings,
                          const cluster::AlertRoutingPolicy& routing, base::Time now) {
  const std::string sig = fmt::format("{}", fmt::join(warnings, "|"));
  std::lock_guard lock(mu_);
  if (sig.empty()) {
    nodes_.erase(node_id);
    return false;
  }
  Node& n = nodes_[node_id];
  n.seen_sig = sig;
  if (sig == n.sent_sig) return false;
  if (routing.critical_immediate && criticalVMWarnings(warnings)) {
    n.sent_sig = sig;
    return true;
  }
  const base::Duration window = std::chrono::minutes(
      routing.warning_batch_mins > 0 ? routing.warning_batch_mins : kDefaultBatchMinutes);
  if (n.last_sent && now.sub(*n.last_sent) < window) return false;
  n.last_sent = now;
  n.sent_sig = sig;
  return true;
}

bool criticalVMWarnings(const cluster::StringList& warnings) {
  for (const auto& w : warnings) {
    if (w.starts_with("running VM count ")) return true;
  }
  return false;
}

bool runbookTriggerDue(const cluster::RunbookTrigger& trigger,
                       const cluster::VMStateSummary& summary, base::Time now) {
  if (!trigger.enabled || !trigger.on_vm_shutoff || summary.shut_off <= 0) return false;
  if (base::trimSpace(trigger.runbook_id).empty()) return false;
  if (trigger.last_triggered.isZero()) return true;
  const base::Duration cooldown = std::chrono::minutes(
      trigger.cooldown_mins > 0 ? trigger.cooldown_mins : kDefaultTriggerCooldownMinutes);
  return now.sub(trigger.last_triggered) >= cooldown;
}

std::string vmAlertHTML(const cluster::Cluster& node, const cluster::VMStateSummary& summary) {
  std::string text = fmt::format(
      "⚠️ <b>VM alerts</b>\n<b>Cluster:</b> {}\n<b>Running:</b> {}  <b>Shut off:</b> {}",
      alertText(node.name), summary.running, summary.shut_off);
  if (!summary.shut_off_names.empty()) {
    text += "\n<b>Shut off VM:</b> " +
            alertText(fmt::format("{}", fmt::join(summary.shut_off_names, ", ")));
  }
  for (const auto& w : summary.warnings) text += "\n• " + alertText(w);
  return text;
}

base::Status executeRunbookByID(cluster::Service& service, std::string_view selector) {
  auto runbook = service.GetRunbook(selector);
  if (!runbook) return base::fail("runbook not found: " + std::string(selector));
  const auto results = cli::runRunbookSteps(service, *runbook, {.stop_at_first_failure = true});
  for (const auto& step : results) {
    if (step.exit_code != 0) return base::fail("step failed: " + step.title);
  }
  return {};
}

void evaluateVMAlerts(const base::Context& ctx, cluster::Service& service, VMAlertState& state,
                      LineLog& log, const AlertSink& sink) {
  auto nodes = service.List();
  if (!nodes) return;
  for (const auto& node : nodes->clusters) {
    if (ctx.done()) return;
    evaluateNode(ctx, service, node, state, log, sink);
  }
}

void pollAndSendVMAlerts(const base::Context& ctx, TelegramClient& client,
                         cluster::Service& service, const std::vector<std::int64_t>& allowed,
                         LineLog& log, VMAlertState& state) {
  evaluateVMAlerts(ctx, service, state, log, sendToUsers(ctx, client, allowed));
}

}  // namespace tarvik::bot

// The VM alert: a node's VM warnings sent when they change (batched, unless
// critical and routed for at once), and the node's runbook trigger run
// after an alert that counts shut-off VMs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bot/alert_send.h"
#include "bot/telegram_api.h"
#include "bot/worker.h"
#include "cluster/model.h"
#include "cluster/service.h"
#include "cluster/vm_alerts.h"

namespace tarvik::bot {

// Per node: the warning signature last seen, the one last sent, and when
// the last alert passed the batching rule. Lives as long as the worker,
// never stored. Thread-safe; the lock is held only for map reads and
// writes.
class VMAlertState {
 public:
  // Whether the warnings (joined with "|") are to be sent now, recording
  // what that decides. Clear warnings forget the node. Unchanged from the
  // last sent set: no. Critical (the running-count warning) with
  // `critical_immediate`: yes, the batching time untouched. Otherwise yes
  // unless an alert passed batching less than `warning_batch_mins` (5
  // when not above 0) ago; a set held back goes out at the first
  // evaluation after the window that still sees it.
  [[nodiscard]] bool decide(const std::string& node_id, const cluster::StringList& warnings,
                            const cluster::AlertRoutingPolicy& routing, base::Time now);
  // The alert the last decide let out was not delivered: the node's record
  // is back to what it was before, so the next evaluation decides again.
  void notSent(const std::string& node_id);
  // Whether a check's failure is news: true the first time `error` is
  // seen for the node, false while it repeats; an empty `error` (a check
  // that worked) forgets it. A failure that does not change is logged once.
  [[nodiscard]] bool newError(const std::string& node_id, const std::string& error);

 private:
  struct Node {
    std::string seen_sig;
    std::string sent_sig;
    std::optional<base::Time> last_sent;
    // Before the last decide that said yes.
    std::string sent_sig_before;
    std::optional<base::Time> last_sent_before;
  };
  std::mutex mu_;
  std::map<std::string, Node> nodes_;  // guarded by mu_
  std::map<std::string, std::string> errors_;  // guarded by mu_
};

// True when a warning is the running-count one of the VM check.
[[nodiscard]] bool criticalVMWarnings(const cluster::StringList& warnings);

// Whether the trigger starts its runbook after an alert with this summary:
// enabled, on_vm_shutoff, a shut-off VM, a runbook id, and last_triggered
// unset or at least `cooldown_mins` (30 when not above 0) ago.
[[nodiscard]] bool runbookTriggerDue(const cluster::RunbookTrigger& trigger,
                                     const cluster::VMStateSummary& summary, base::Time now);

// The alert text: counts, the shut-off names, one line per warning; at
// most kTelegramTextLimit bytes from the names on: the names that fit,
// then "and <n> more".
[[nodiscard]] std::string vmAlertHTML(const cluster::Cluster& node,
                                      const cluster::VMStateSummary& summary);

// The node's alert to `sink` when `state` decides so (its routing and
// `now`); one the sink did not deliver is not recorded as sent. True when
// it was sent.
bool sendVMAlert(VMAlertState& state, const cluster::Cluster& node,
                 const cluster::VMStateSummary& summary, const cluster::AlertRoutingPolicy& routing,
                 base::Time now, const AlertSink& sink);

// Runs the runbook's non-blank steps in order through the in-process runner
// with the runbook switches, stopping at the first failure, on
// cli::storedWorkChannel(the task channel, `origin`): a runbook a trigger
// of the chat starts runs with the chat's refusals. Errors: "runbook not
// found: <selector>", "step failed: <title>".
[[nodiscard]] base::Status executeRunbookByID(cluster::Service& service, std::string_view selector,
                                              std::string_view origin = "");
// The trigger's runbook by executeRunbookByID, on the trigger's origin.
[[nodiscard]] base::Status runTriggeredRunbook(cluster::Service& service,
                                               const cluster::RunbookTrigger& trigger);

// One evaluation over every node whose VM alert policy is enabled (each VM
// check within 10 s of `ctx`). Alerts and runbook notices go to `sink`.
// Logs "vm-alert worker: <node>: <error>" and "runbook trigger: <node>:
// <error>".
void evaluateVMAlerts(const base::Context& ctx, cluster::Service& service, VMAlertState& state,
                      LineLog& log, const AlertSink& sink);

// evaluateVMAlerts, sending to every allowed user.
void pollAndSendVMAlerts(const base::Context& ctx, TelegramClient& client,
                         cluster::Service& service, const std::vector<std::int64_t>& allowed,
                         LineLog& log, VMAlertState& state);

}  // namespace tarvik::bot

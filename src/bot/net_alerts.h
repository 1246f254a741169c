// The sustained-network alert: an interface of a node that stayed at or
// above the node's sustained-traffic threshold for its whole window, sent
// when an episode starts and again after each cooldown while it lasts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "bot/alert_send.h"
#include "bot/telegram_api.h"
#include "bot/worker.h"
#include "cluster/model.h"
#include "cluster/service.h"
#include "history/network_store.h"

namespace tarvik::bot {

// What the evaluations remember, keyed by node id, "|" and interface. It
// lives as long as the worker and is never stored. Thread-safe; the lock is
// held only for map reads and writes.
class NetAlertState {
 public:
  // Outcomes of one key's evaluation.
  void markInactive(const std::string& key);
  void forget(const std::string& key);
  // True when an alert is due now (and then records it): the key was not
  // active, or never sent, or the cooldown has passed since the last one.
  [[nodiscard]] bool takeAlert(const std::string& key, base::Time now, base::Duration cooldown);
  // Drops `active` of every key of the node.
  void deactivateNode(const std::string& node_id);
  // Drops every key of the node not in `seen`.
  void dropUnseen(const std::string& node_id, const std::vector<std::string>& seen);

  // For tests: whether the key is present in `active` and its value.
  [[nodiscard]] std::optional<bool> active(const std::string& key) const;
  [[nodiscard]] std::optional<base::Time> lastSent(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> active_;           // guarded by mu_
  std::map<std::string, base::Time> last_sent_;  // guarded by mu_
};

// The interfaces the rule watches: the trimmed `net_sustain_iface` alone
// when set (filters not applied); else every trimmed, non-empty name of
// the snapshots that passes the include and exclude lists. Byte order.
[[nodiscard]] std::vector<std::string> sustainedCandidateIfaces(
    const std::vector<history::NetworkSnapshot>& snapshots, const cluster::AlertPolicy& policy);

// One evaluation over every node, at the service's clock. Each alert goes
// to `sink` once. Needs the service's network history store (nothing
// without one). Logs "net-alert worker: <node>: <error>" for a history
// read that failed.
void evaluateSustainedNetAlerts(cluster::Service& service, NetAlertState& state, LineLog& log,
                                const AlertSink& sink);

// evaluateSustainedNetAlerts, sending each alert to every allowed user.
void pollAndSendSustainedNetAlerts(const base::Context& ctx, TelegramClient& client,
                                   cluster::Service& service,
                                   const std::vector<std::int64_t>& allowed, LineLog& log,
                                   NetAlertState& state);

}  // namespace tarvik::bot

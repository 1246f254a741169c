#include <fmt/format.h>

#include "cluster/normalize.h"
#include "cluster/service.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;

Result<Cluster> Service::updateFoundNode(
    const std::function<Result<FoundCluster>(const Registry&)>& find,
    const std::function<base::Status(Cluster&)>& change) const {
  Cluster updated;
  auto reg = updateRegistry([&](Registry& r) -> base::Status {
    auto found = find(r);
    if (!found) return fail(found.error());
    Cluster& c = r.clusters[found->index];
    if (auto st = change(c); !st) return st;
    c.updated_at = now();
    updated = c;
    return {};
  });
  if (!reg) return fail(reg.error());
  return updated;
}

Result<Cluster> Service::updateNode(std::string_view selector,
                                    const std::function<base::Status(Cluster&)>& change) const {
  return updateFoundNode([&](const Registry& r) { return findCluster(selector, r); }, change);
}

Result<Cluster> Service::updateNodeByID(std::string_view id,
                                        const std::function<base::Status(Cluster&)>& change) const {
  return updateFoundNode(
      [&](const Registry& r) -> Result<FoundCluster> {
        for (std::size_t i = 0; i < r.clusters.size(); ++i) {
          if (r.clusters[i].id == id) return FoundCluster{i, r.clusters[i]};
        }
        return fail(ErrClusterNotFound);
      },
      change);
}

Result<VMAlertPolicy> Service::GetVMAlertPolicy(std::string_view selector) const {
  auto c = Get(selector);
  if (!c) return fail(c.error());
  return ensureVMAlertPolicy(c->vm_alerts);
}

Result<Cluster> Service::SetVMAlertPolicy(std::string_view selector, bool enabled,
                                          bool warn_on_shutoff, std::int64_t min_running) const {
  const VMAlertPolicy policy = ensureVMAlertPolicy(
      {.enabled = enabled, .warn_on_shutoff = warn_on_shutoff, .min_running = min_running});
  auto c = updateNode(selector, [&](Cluster& node) -> base::Status {
    node.vm_alerts = policy;
    return {};
  });
  if (!c) return c;
  (void)AppendChange("vm.alerts", c->name,
                     fmt::format("enabled={} warn_on_shutoff={} min_running={}", policy.enabled,
                                 policy.warn_on_shutoff, policy.min_running));
  return c;
}

Result<AlertRoutingPolicy> Service::GetAlertRouting(std::string_view selector) const {
  auto c = Get(selector);
  if (!c) return fail(c.error());
  return ensureAlertRoutingPolicy(c->alert_routing);
}

Result<Cluster> Service::SetAlertRouting(std::string_view selector, bool critical_immediate,
                                         std::int64_t warning_batch_mins) const {
  const AlertRoutingPolicy policy = ensureAlertRoutingPolicy(
      {.critical_immediate = critical_immediate, .warning_batch_mins = warning_batch_mins});
  auto c = updateNode(selector, [&](Cluster& node) -> base::Status {
    node.alert_routing = policy;
    return {};
  });
  if (!c) return c;
  (void)AppendChange("alert.routing", c->name, "updated");
  return c;
}

Result<RunbookTrigger> Service::GetRunbookTrigger(std::string_view selector) const {
  auto c = Get(selector);
  if (!c) return fail(c.error());
  return ensureRunbookTrigger(c->runbook_trigger);
}

Result<Cluster> Service::SetRunbookTrigger(std::string_view selector,
                                           const RunbookTrigger& trigger) const {
  const RunbookTrigger normal = ensureRunbookTrigger(trigger);
  auto c = updateNode(selector, [&](Cluster& node) -> base::Status {
    node.runbook_trigger = normal;
    return {};
  });
  if (!c) return c;
  (void)AppendChange("runbook.trigger", c->name, "updated");
  return c;
}

base::Status Service::TouchRunbookTrigger(std::string_view selector, Time at) const {
  auto c = updateNode(selector, [&](Cluster& node) -> base::Status {
    node.runbook_trigger = ensureRunbookTrigger(node.runbook_trigger);
    node.runbook_trigger.last_triggered = at.utc();
    return {};
  });
  if (!c) return fail(c.error());
  return {};
}

}  // namespace tarvik::cluster

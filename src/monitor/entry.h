// The entry of the full-screen monitor: resolves the node, settles the
// refresh interval from the options and the settings file, reads the lock
// and Telegram settings, builds the model and runs it on the alternate
// screen; without terminals it prints one statistics sample instead.
#pragma once

#include <string>
#include <string_view>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/app.h"
#include "monitor/model.h"

namespace tarvik::monitor {

// The dashboard entry handed to cli::Main. Messages go to the App's error
// stream, the sample of the non-terminal fallback to its result stream.
// Returns 0 or 1.
int runClusterMonitor(cli::App& app, cluster::Service& svc, const std::string& selector,
                      const cli::monitorOptions& options);

// Steps before the loop, for a start on terminals or not: the node (a blank
// selector without an active node gives the "(none)" record and no node),
// interval, settings file, history range, lock and Telegram settings.
// Unreadable settings, lock or Telegram settings leave defaults (a failing
// lock-state check starts locked). Fails only with the error of resolving
// the node.
[[nodiscard]] base::Result<MonitorModel> buildMonitorModel(cluster::Service& svc,
                                                           std::string_view selector,
                                                           const cli::monitorOptions& options);

// The view of a name (trimmed, any case): cluster/clusters/cluster-overview,
// net/network, cfg/config/settings, doc/docs/help/manual; anything else is
// the overview.
[[nodiscard]] View parseView(std::string_view name);

// One statistics read of the node under a 12 s limit of its own, also
// ended when `parent` is cancelled (the loop cancels its commands at quit);
// over `link`'s kept connection when given.
[[nodiscard]] base::Result<agentapi::StatsResponse> fetchAgentStats(
    cluster::Service& svc, std::string_view selector,
    const base::Context& parent = base::Context::background(), cluster::AgentLink* link = nullptr);

}  // namespace tarvik::monitor

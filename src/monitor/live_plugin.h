// The live plugin view's command: a node tool line with "--live" that runs
// again and again in a full-screen view instead of once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "monitor/commands.h"
#include "monitor/model.h"

namespace tarvik::monitor {

struct LivePluginSpec {
  std::string tool;      // bird, frr, kvm, lxc or lxd, lower case
  std::string action;    // lower case; never empty once detected
  std::string selector;  // node name or id; empty: the active node
  std::vector<std::string> params;
  base::Duration interval = std::chrono::seconds(3);

  // Tool, action and params joined with spaces, then " (@selector)".
  [[nodiscard]] std::string display() const;
};

struct LiveDetection {
  bool live = false;
  LivePluginSpec spec;
};

// The words of a console line as split, before aliases.
[[nodiscard]] LiveDetection detectLivePluginInvocation(const std::vector<std::string>& words);
// Opens the view for the spec and returns its first run.
[[nodiscard]] Cmds startLiveCmd(MonitorModel& m, LivePluginSpec spec);

}  // namespace tarvik::monitor

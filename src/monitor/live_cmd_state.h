// The live plugin view's command, its part of the monitor model and its
// messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace tarvik::monitor {

struct LivePluginCommand {
  std::string tool;      // bird, frr, kvm, lxc or lxd, lower case
  std::string action;    // lower case; never empty once detected
  std::string selector;  // node name or id; empty: the active node
  std::vector<std::string> params;
  base::Duration interval = std::chrono::seconds(3);

  // Tool, action and params joined with spaces, then " (@selector)".
  [[nodiscard]] std::string display() const;
};

struct LiveCmdState {
  LivePluginCommand command;  // its interval is the view's, changed by the keys
  std::string buffer;         // output of the newest successful run, sanitized
  std::string err;            // error of the newest run; empty after a success
  bool running = false;
  base::Time last_run;  // zero until this view's first result
  int scroll = 0;       // lines back from the end; limited only when drawn
  // Raised when a view opens or closes: results and ticks of another view
  // are dropped.
  std::uint64_t generation = 0;
  // Raised at every arming of the timer: only the newest timer runs on, so
  // an extra run ("r") never leaves a second cycle going.
  std::uint64_t tick_seq = 0;
};

struct LiveCmdResultMsg {
  std::uint64_t generation = 0;  // of the view the run was started for
  std::string output;
  std::string err;  // empty on success
};

struct LiveCmdTickMsg {
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
};

}  // namespace tarvik::monitor

// The live plugin view: a node tool line with "--live" runs again and
// again in a full-screen view instead of once, showing its newest output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/commands.h"
#include "monitor/live_cmd_state.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

inline constexpr std::string_view kCmdLiveRun = "liveRun";
inline constexpr std::string_view kCmdLiveTick = "liveTick";
inline constexpr auto kLiveMinInterval = std::chrono::milliseconds(500);
inline constexpr auto kLiveMaxInterval = std::chrono::seconds(60);

struct LiveDetection {
  bool live = false;
  LivePluginCommand command;
};

// bird, frr, kvm, lxc or lxd: the node tools with plugin actions.
[[nodiscard]] bool isPluginTool(std::string_view word);

// The words of a console line as split, before aliases: a tool word, the
// "--live"/"-L" mark, "--interval D" / "--interval=D" (3 s by default, at
// least 500 ms), the node selector option, then the action (list or
// status when none) and its parameters. "kvm top" is never live.
[[nodiscard]] LiveDetection detectLivePluginInvocation(const std::vector<std::string>& words);
// Opens the view for the command (closing the console) and returns its first
// run.
[[nodiscard]] Cmds startLiveCmd(MonitorModel& m, LivePluginCommand command);
// One run of the open view's command under the plugin action's live limit.
[[nodiscard]] Cmds runLiveCmdCmd(const MonitorModel& m);
// Arms the view's one timer (3 s for an interval of zero or less).
[[nodiscard]] Cmds liveCmdTickCmd(MonitorModel& m, base::Duration interval);

[[nodiscard]] Cmds onLiveCmdResult(MonitorModel& m, const LiveCmdResultMsg& msg);
[[nodiscard]] Cmds onLiveCmdTick(MonitorModel& m, const LiveCmdTickMsg& msg);
// Every key while the view is open.
[[nodiscard]] Cmds handleLiveCmdKey(MonitorModel& m, const tui::Key& key);

// The whole frame at width w (at least 24) and height h.
[[nodiscard]] std::string renderLiveCmdView(const MonitorModel& m, int w, int h);

}  // namespace tarvik::monitor

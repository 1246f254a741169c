// What a finished console line does: continuation with "\", the repeat
// guard, echo and history, the console's own words, the "!" shell escape,
// the hand-over to the embedded SSH terminal and the live plugin view, and
// for every other line an in-process run of the command language.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/commands.h"
#include "monitor/model.h"

namespace tarvik::monitor {

inline constexpr std::string_view kCmdConsoleRun = "consoleRun";
// A line repeated within this time of the first one is dropped.
inline constexpr auto kRepeatGuard = std::chrono::milliseconds(2500);

// Enter in the line editor while no run is in flight.
[[nodiscard]] Cmds submitConsoleLine(MonitorModel& m);
// The in-process run of `line` with only the embedded-console switch on;
// yields ConsoleExecResultMsg with `shown` as its command. The line runs
// under the command's context, which the program loop ends on quit.
[[nodiscard]] Cmds runBrannocConsoleCmd(const MonitorModel& m, const std::string& line,
                                        std::uint64_t id, const std::string& shown);
// `cluster openssh|ssh [node]`: finds the node, says it dials, closes the
// console and starts the embedded SSH terminal.
[[nodiscard]] Cmds startSSHSessionCmd(MonitorModel& m, const std::string& line,
                                      const std::vector<std::string>& rest);
// The 50 help lines joined with "\n".
[[nodiscard]] std::string consoleHelpText();

}  // namespace tarvik::monitor

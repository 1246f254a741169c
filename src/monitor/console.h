// The console's output buffer as the spine fills it: command output blocks
// and single lines, capped at the newest 800 lines.
#pragma once

#include <string>
#include <string_view>

#include "monitor/model.h"

namespace tarvik::monitor {

inline constexpr std::size_t kMaxTermLines = 800;

// Appends one line; keeps the newest 800.
void pushTerminalLine(MonitorModel& m, std::string line);
// A block of command output: sanitized (colours kept), split into lines,
// trailing blank lines dropped, the first marked "  ⎿  " and the rest
// indented to line up under it. A blank block adds nothing.
void appendConsoleOutput(MonitorModel& m, std::string_view text);

}  // namespace tarvik::monitor

// The command dock at the foot of every frame: state line, the console's
// output window and busy line while it is open, the input line and the
// status line. Pure renderers of the model.
#pragma once

#include <string>

#include "monitor/model.h"

namespace tarvik::monitor {

// The whole dock, a bordered box `w` + 2 columns wide.
[[nodiscard]] std::string renderCommandDock(const MonitorModel& m, int w);
// Exactly `lines` lines (none for 0 or less) of the output buffer at the
// scroll offset, the busy line (when not empty) in the last buffer slot.
[[nodiscard]] std::string renderDockOutput(const MonitorModel& m, int lines, int w,
                                           const std::string& busy);
// The prompt ("> ", or "CONT> " while a line is continued) and the line
// with its reverse-video cursor.
[[nodiscard]] std::string renderConsoleInput(const MonitorModel& m);

}  // namespace tarvik::monitor

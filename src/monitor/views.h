// The session header, the overview and the node list, the key-hint line and
// the Telegram summary, with the column layout the wide views share. They
// read the model and draw text; none changes state. W is the frame's
// content width (terminal width less 2, 118 while the size is unknown).
#pragma once

#include <string>

#include "monitor/model.h"

namespace tarvik::monitor {

// Main and sidebar widths of the wide views: no sidebar below 110, 30 up to
// 149, 36 from 150; the main width is W - 2 without a sidebar, W - S - 7
// with one.
struct SplitWidths {
  int main = 0;
  int sidebar = 0;  // 0: none
};
[[nodiscard]] SplitWidths splitWidths(int w);

// The 8-line "Session Header" panel.
[[nodiscard]] std::string renderHeader(const MonitorModel& m, int w);
// The overview (four sections and the "Tips & Activity" sidebar).
[[nodiscard]] std::string renderOverviewDashboard(const MonitorModel& m, int w);
// The node list.
[[nodiscard]] std::string renderClusterOverviewDashboard(const MonitorModel& m, int w);
// The key-hint line of the current mode, cut to the terminal width.
[[nodiscard]] std::string helpText(const MonitorModel& m);
// "not configured", or "enabled|disabled, allowed users: N".
[[nodiscard]] std::string telegramStatusSummary(const cluster::Telegram& telegram);

}  // namespace tarvik::monitor

// The session header, the overview and the node list, the key-hint line and
// the Telegram summary, with the column layout the wide views share. They
// read the model and draw text; none changes state. W is the frame's
// content width (terminal width less 2, 118 while the size is unknown).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// "overview", "clusters", "network", "settings", "docs", "usage", "live".
[[nodiscard]] std::string_view viewLabel(View view);

// The 8-line "Session Header" panel: welcome, node and target, mode line
// with the status word (ERROR, UPDATING, OK) and the sample time, and the
// last read's error while there is one. Lines are cut to max(W - 8, 24).
// A fixed panel: always kHeaderLines lines.
inline constexpr int kHeaderLines = 8;
[[nodiscard]] std::string renderHeader(const MonitorModel& m, int w);
[[nodiscard]] std::string headerBody(const MonitorModel& m, int w);
// The overview (four sections and the "Tips & Activity" sidebar).
[[nodiscard]] std::string renderOverviewDashboard(const MonitorModel& m, int w);
// Its section bodies at main width `w`, and the sidebar's at width `s`.
[[nodiscard]] std::string welcomeBody(int w);
[[nodiscard]] std::string snapshotBody(const MonitorModel& m, int w);
[[nodiscard]] std::string overviewNetworkBody(const MonitorModel& m);
[[nodiscard]] std::string alertsBody(const MonitorModel& m, int w);
[[nodiscard]] std::string activityPanelBody(const MonitorModel& m, int s);
// The panel `title` around `body` at the main width of `split`, beside the
// "Tips & Activity" sidebar when the split has one; `h` rows high.
[[nodiscard]] std::string panelWithActivity(const MonitorModel& m, std::string_view title,
                                            const std::string& body, const SplitWidths& split,
                                            int w, int h);

// The network rows of the model's rates, history and sample (networkRows),
// and its alert lines (collectAlerts; an empty sample while it has none).
[[nodiscard]] std::vector<NetworkRow> currentNetworkRows(const MonitorModel& m);
[[nodiscard]] std::vector<std::string> currentAlerts(const MonitorModel& m);

// The node list, drawn from `node_list`.
[[nodiscard]] std::string renderClusterOverviewDashboard(const MonitorModel& m, int w);
// Reads the registry's nodes and active id into `node_list` (or its error);
// nothing without a service. Call on entering the node list and after each
// agent read and console line, not per frame.
void refreshNodeList(MonitorModel& m);
// The key-hint line of the current mode, cut to the terminal width.
[[nodiscard]] std::string helpText(const MonitorModel& m);
// "not configured", or "enabled|disabled, allowed users: N".
[[nodiscard]] std::string telegramStatusSummary(const cluster::Telegram& telegram);

}  // namespace tarvik::monitor

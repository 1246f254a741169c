// The usage view (view 5, "Usage / billing"): one usage snapshot of the
// active node, collected on demand: CPU, memory and processes, the uplink's
// 95th percentile, maximum, average and sparkline over the chosen range,
// the top processes by CPU and by memory, and the largest folders under
// "/". Nothing refreshes by itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "history/percentile.h"
#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

inline constexpr std::string_view kCmdFetchUsage = "fetchUsage";
// The limit of one collection, every agent call of it included.
inline constexpr auto kUsageTimeout = std::chrono::seconds(45);

// Key "u": opens the view ("live" on the first opening, later the last
// range) and collects.
[[nodiscard]] Cmds openUsageView(MonitorModel& m);
// The view's keys: 1-5 choose the range and collect, "R" and "r" collect
// again, "o" and "esc" go back to the overview, "n" opens the network view.
[[nodiscard]] Cmds handleUsageKey(MonitorModel& m, const tui::Key& key);
// Numbers a new collection of the active node over `usage.range` and
// returns it (loading on).
[[nodiscard]] Cmds fetchUsageCmd(MonitorModel& m);
// Applies the newest collection's result for the active node; any other
// result changes nothing.
[[nodiscard]] Cmds onUsageResult(MonitorModel& m, const MonitorUsageMsg& msg);

[[nodiscard]] std::string renderUsageDashboard(const MonitorModel& m, int w);
// One glyph of " ▁▂▃▄▅▆▇█" for every step-th point (step = points / width,
// at least 1) relative to the largest rate; "·" width times when every rate
// is zero; empty without points or width.
[[nodiscard]] std::string renderNodeSparkline(const std::vector<history::NodeSamplePoint>& series,
                                              int width);

}  // namespace tarvik::monitor

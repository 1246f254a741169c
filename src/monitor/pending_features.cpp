#include "monitor/pending_features.h"

#include "monitor/frame.h"
#include "monitor/update.h"
#include "monitor/views.h"
#include "tui/layout.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

std::string pendingPanel(const MonitorModel& m, std::string_view title, int w) {
  return tui::renderFixedPanel(
      title, tui::packageStyles().muted.render("not available in this build"), w,
      mainViewportHeight(m, w), m.content_scroll, tui::packageStyles().panel);
}

// A view of its own that owns "r" and "esc": back to the overview.
Cmds leaveOnEsc(MonitorModel& m, const tui::Key& key) {
  if (key.name() == "esc") m.view = View::overview;
  return {};
}

}  // namespace

Cmds handleDocsKey(MonitorModel&, const tui::Key&) { return {}; }
Cmds handleUsageKey(MonitorModel& m, const tui::Key& key) { return leaveOnEsc(m, key); }

Cmds usageReadCmd(const MonitorModel&) { return {}; }

std::string renderNetworkDashboard(const MonitorModel& m, int w) {
  return pendingPanel(m, "Network", w);
}
std::string renderDocsDashboard(const MonitorModel& m, int w) { return pendingPanel(m, "Docs", w); }
std::string renderUsageDashboard(const MonitorModel& m, int w) {
  return pendingPanel(m, "Usage", w);
}

}  // namespace tarvik::monitor

/*
 * Stands in for the docs view: its key handler returns no commands and leaves the model alone, and
 * its renderer draws a muted notice in a fixed panel.
 */
#include "monitor/pending_features.h"

#include "monitor/frame.h"
#include "monitor/update.h"
#include "monitor/views.h"
#include "tui/layout.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

// Takes height and scroll offset from the model.
std::string pendingPanel(const MonitorModel& m, std::string_view title, int w) {
  return tui::renderFixedPanel(
      title, tui::packageStyles().muted.render("not available in this build"), w,
      mainViewportHeight(m, w), m.content_scroll, tui::packageStyles().panel);
}

}  // namespace

Cmds handleDocsKey(MonitorModel&, const tui::Key&) { return {}; }

std::string renderDocsDashboard(const MonitorModel& m, int w) { return pendingPanel(m, "Docs", w); }

}  // namespace tarvik::monitor

// The hooks of the features that plug into the spine and are not in this
// build yet (docs view). Each keeps the
// monitor usable meanwhile: a view says it is not available, a key mode
// that owns the keyboard can be left with esc.
#pragma once

#include <string>

#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

// Keys of the modes and views.
[[nodiscard]] Cmds handleDocsKey(MonitorModel& m, const tui::Key& key);

// Renderers.
[[nodiscard]] std::string renderDocsDashboard(const MonitorModel& m, int w);

}  // namespace tarvik::monitor

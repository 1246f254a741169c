// The docs view (view 4): the reference page of docs_page.h styled line by
// line in one panel of the full content width, scrolled by `docs_scroll`,
// which survives switching views.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

// One page line styled for a panel body `width` columns wide: headings bold ("#" and "###" in the
// accent colour, "##" white), four-space lines cut to `width` bytes and dim, code lines without
// their outer backticks in white, "- " bullets as "• ", plain lines cut to `width` bytes, blank
// lines empty. Headings, code lines and bullets are never cut; the panel wraps them.
[[nodiscard]] std::string styleDocsLine(std::string_view line, int width);
// Every page line through styleDocsLine.
[[nodiscard]] std::vector<std::string> docsStyledLines(int width);

// Page lines shown at once: the terminal height less 20, at least 10, but
// never more than the panel's body room (its height less 5) allows, so the
// last page line can be reached at any height; at least 1.
[[nodiscard]] int docsViewportHeight(const MonitorModel& m);

// The view W columns wide and as tall as the view body: a hint line with
// the position "lines A-B/190", an empty line, then the shown page lines.
[[nodiscard]] std::string renderDocsDashboard(const MonitorModel& m, int w);

// Scroll keys (up/k, down/j, pgup, pgdown/space, home/g, end/G; the scroll
// is kept within the page) and the view keys o, n, c, s. Returns no command.
[[nodiscard]] Cmds handleDocsKey(MonitorModel& m, const tui::Key& key);

}  // namespace tarvik::monitor

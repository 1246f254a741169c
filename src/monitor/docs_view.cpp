/*
 * Draws the reference page as a scrolling panel and moves the scroll offset on key presses.
 * Drawing and key handling share one viewport rule and one offset in the model: a key changes the
 * offset within the page's limits, and the next drawing picks the lines from there and styles just
 * those. The two agree on the page size as long as the width given for drawing is the model's
 * content width, which is what the key handling measures with.
 */
#include "monitor/docs_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "monitor/docs_page.h"
#include "monitor/frame.h"
#include "tui/layout.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {
namespace {

// Built once by docsStyles and then only read; the colours are fixed for the run.
struct DocsStyles {
  tui::Style accent_heading = tui::Style{}.bold().foreground(tui::kAccentColor);
  tui::Style heading = tui::Style{}.bold().foreground(tui::rgb(0xFFFFFF));
  tui::Style code = tui::Style{}.foreground(tui::rgb(0xFFFFFF));
};

// The local static is built on the first call, and the language makes that first call safe between
// threads.
const DocsStyles& docsStyles() {
  static const DocsStyles styles;
  return styles;
}

// Signed, because scroll arithmetic goes below zero before it is clamped.
int pageLength() { return static_cast<int>(docsRawLines().size()); }

// The smaller of two limits, and at least 1. With a terminal 40 high and a body of 30 it is
// min(20, 25) = 20 lines; with a terminal 24 high and a body of 8 it is min(10, 3) = 3, since the
// floor of 10 yields to the room in the panel.
int viewportFor(const MonitorModel& m, int body_height) {
  return std::max(1, std::min(std::max(m.height - 20, 10), body_height - 5));
}

// The highest offset is the one that puts the last page line on the bottom row: 190 lines with n =
// 20 stop at 170. A page shorter than the viewport stays at 0. Callers may pass a delta that
// overshoots, as the clamp brings it back.
void scrollBy(MonitorModel& m, int delta, int n) {
  m.docs_scroll = std::clamp(m.docs_scroll + delta, 0, std::max(pageLength() - n, 0));
}

}  // namespace

// The first matching rule wins. The heading markers cannot be mistaken for one another, since each
// ends in a space, but the four-space rule has to come before the trim, which would remove the
// indent it looks for.
std::string styleDocsLine(std::string_view line, int width) {
  const auto& st = docsStyles();
  if (line.starts_with("### ")) return st.accent_heading.render(line.substr(4));
  if (line.starts_with("## ")) return st.heading.render(line.substr(3));
  if (line.starts_with("# ")) return st.accent_heading.render(line.substr(2));
  if (line.starts_with("    ")) return tui::packageStyles().dim.render(tui::truncate(line, width));
  const std::string_view t = base::trimSpace(line);
  // The length check keeps a lone backtick, which is both first and last character, from making
  // size() - 2 wrap around. Only the outer pair goes: "`a `b``" becomes "a `b`", so quoted words
  // inside a command line keep their marks.
  if (t.size() >= 2 && t.front() == '`' && t.back() == '`')
    return st.code.render(t.substr(1, t.size() - 2));
  if (t.starts_with("- ")) return "• " + std::string(t.substr(2));
  if (t.empty()) return {};
  // Cuts the untrimmed line, so an indent of fewer than four spaces is kept.
  return tui::truncate(line, width);
}

std::vector<std::string> docsStyledLines(int width) {
  std::vector<std::string> out;
  out.reserve(docsRawLines().size());
  for (auto line : docsRawLines()) out.push_back(styleDocsLine(line, width));
  return out;
}

// Measures the body as renderDocsDashboard does, command dock included, so a page step matches
// what is on screen when the dock grows or shrinks.
int docsViewportHeight(const MonitorModel& m) {
  const int w = contentWidth(m);
  return viewportFor(m, mainViewportHeight(m, w));
}

// The panel body is one hint line, one empty line and n rows. A page line that the panel wraps
// takes more than one row there, while the position counts page lines, not rows.
std::string renderDocsDashboard(const MonitorModel& m, int w) {
  const auto& st = tui::packageStyles();
  const int h = mainViewportHeight(m, w);
  const auto& lines = docsRawLines();
  const int width = std::max(w - 8, 26);
  const int total = static_cast<int>(lines.size());
  const int n = viewportFor(m, h);
  const int start = std::clamp(m.docs_scroll, 0, std::max(total - n, 0));
  const int end = std::min(total, start + n);
  const std::string position =
      total == 0 ? std::string("top") : fmt::format("lines {}-{}/{}", start + 1, end, total);

  std::string body = st.muted.render("scroll: ↑/↓ or j/k, PgUp/PgDn, Home/End") + "  ·  " +
                     st.strong.render(position) + "\n";
  // Runs to start + n rather than to end, so a short page is filled up with empty rows.
  for (int i = start; i < start + n; ++i) {
    body += '\n';
    if (i < end) body += styleDocsLine(lines[static_cast<std::size_t>(i)], width);
  }
  // The panel's own scroll stays 0, since the lines shown were already picked above.
  return tui::renderFixedPanel("Docs", body, w, h, 0, st.panel);
}

// View keys are handled first and return before any measuring; the offset is left alone, so coming
// back shows the same place. Keys that match nothing change nothing.
Cmds handleDocsKey(MonitorModel& m, const tui::Key& key) {
  const std::string k = key.name();
  if (k == "o" || k == "n" || k == "c" || k == "s") {
    m.view = k == "o"   ? View::overview
             : k == "n" ? View::network
             : k == "c" ? View::clusters
                        : View::settings;
    return {};
  }
  const int n = docsViewportHeight(m);
  // A page step keeps two lines of the previous page in view; never less
  // than one line on a tiny viewport.
  const int page = std::max(n - 2, 1);
  if (k == "up" || k == "k") {
    scrollBy(m, -1, n);
  } else if (k == "down" || k == "j") {
    scrollBy(m, +1, n);
  } else if (k == "pgup") {
    scrollBy(m, -page, n);
  } else if (k == "pgdown" || k == " ") {
    scrollBy(m, +page, n);
  } else if (k == "home" || k == "g") {
    scrollBy(m, -m.docs_scroll, n);
  } else if (k == "end" || k == "G") {
    // Aims at the page length itself, one past the last line, and leaves it to scrollBy to pull
    // the offset back to the last full viewport.
    scrollBy(m, pageLength() - m.docs_scroll, n);
  }
  return {};
}

}  // namespace tarvik::monitor

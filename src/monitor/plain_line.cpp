/*
 * Sanitizes a line, then copies it piece by piece between tabs, counting display columns.
 */
#include "monitor/plain_line.h"

#include <algorithm>

#include "base/sanitize.h"
#include "tui/measure.h"

namespace tarvik::monitor {

std::string plainTerminalLine(std::string_view raw, int max_cols) {
  const std::string clean = base::sanitizeNodeText(raw, {.multi_line = true});
  std::string out;
  int col = 0;
  std::string_view rest = clean;
  for (;;) {
    const std::size_t tab = rest.find('\t');
    col += tui::appendCut(out, rest.substr(0, tab), max_cols - col);
    if (tab == std::string_view::npos || col >= max_cols) break;
    // From column 5 a tab pads to 8, and from 8 to 16; with max_cols 6 the first stops at 6.
    const int to = std::min((col / 8 + 1) * 8, max_cols);
    out.append(static_cast<std::size_t>(to - col), ' ');
    col = to;
    rest.remove_prefix(tab + 1);
  }
  return out;
}

}  // namespace tarvik::monitor

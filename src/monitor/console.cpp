#include "monitor/console.h"

#include <vector>

#include "base/sanitize.h"
#include "base/text.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

void pushTerminalLine(MonitorModel& m, std::string line) {
  m.term_lines.push_back(std::move(line));
  if (m.term_lines.size() > kMaxTermLines) {
    m.term_lines.erase(
        m.term_lines.begin(),
        m.term_lines.begin() + static_cast<std::ptrdiff_t>(m.term_lines.size() - kMaxTermLines));
  }
}

void appendConsoleOutput(MonitorModel& m, std::string_view text) {
  if (base::trimSpace(text).empty()) return;
  // The sanitizer drops carriage returns, so "\r\n" ends up as "\n".
  const std::string clean = base::sanitizeNodeText(text, {.keep_sgr = true});
  std::vector<std::string_view> lines;
  std::string_view rest = clean;
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (!lines.empty() && base::trimSpace(lines.back()).empty()) lines.pop_back();
  const std::string marker = tui::packageStyles().dim.render("  ⎿  ");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    pushTerminalLine(m, (i == 0 ? marker : std::string(5, ' ')) + std::string(lines[i]));
  }
}

}  // namespace tarvik::monitor

/*
 * Draws the live plugin view from the model without changing it: a header with command and status,
 * a help line, and a box with the output. The error and output are split into lines, sanitized and
 * cut to width, and then a window of them is chosen, counted back from the end so that new output
 * is followed unless the user has scrolled.
 */
#include <fmt/format.h>

#include <algorithm>

#include "monitor/live_plugin.h"
#include "monitor/plain_line.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

constexpr std::string_view kHelp =
    "q/esc exit · r refresh · +/- interval · alt+↑/↓ scroll · alt+shift+↑/↓ fast · alt+p privacy";

// Returns at least one element, even for empty text, and a trailing newline gives a last empty
// one. Without a newline the count passed to substr exceeds the rest, and substr limits it.
std::vector<std::string> splitAt(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string statusText(const MonitorModel& m) {
  const LiveCmdState& s = m.live_cmd;
  std::string updated = "pending…";
  if (!s.last_run.isZero()) {
    const base::Time now = modelNow(m);
    updated = fmt::format(
        "updated {} ago",
        base::formatDuration(std::chrono::round<std::chrono::milliseconds>(now.sub(s.last_run))));
  }
  return fmt::format("interval {} · {} · {}", base::formatDuration(s.command.interval),
                     s.running ? "running" : "idle", updated);
}

// Output lines: every line sanitized and cut to `cols` columns, the error
// (when there is one) and an empty line first.
std::vector<std::string> bodyLines(const LiveCmdState& s, int cols) {
  const auto& st = tui::packageStyles();
  std::vector<std::string> lines;
  if (!s.err.empty()) {
    bool first = true;
    for (const auto& l : splitAt(s.err)) {
      lines.push_back(
          st.critical.render(plainTerminalLine((first ? "error: " : "") + std::string(l), cols)));
      first = false;
    }
    lines.emplace_back();
  }
  for (const auto& l : splitAt(s.buffer)) {
    std::string_view line = l;
    // Output with CRLF line ends leaves a '\r' on each line after the split.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(plainTerminalLine(line, cols));
  }
  // Empty output alone gives exactly one empty line. With an error there are at least three lines,
  // so the placeholder never replaces an error.
  if (lines.size() == 1 && lines[0].empty()) lines[0] = st.muted.render("(no output yet)");
  return lines;
}

}  // namespace

std::string renderLiveCmdView(const MonitorModel& m, int w, int h) {
  const auto& st = tui::packageStyles();
  const LiveCmdState& s = m.live_cmd;
  // Keeps at least 18 columns for text after the 6 taken off below.
  w = std::max(w, 24);
  // One column more than is shown, so the cut below still finds an
  // over-long line too long and ends it in "…".
  std::vector<std::string> lines = bodyLines(s, w - 5);
  const int n = static_cast<int>(lines.size());
  const int window = std::max(h - 6, 5);
  // With h = 30 the window is 24 lines; of 100 lines, a scroll of 10 shows indexes 66 to 89, and
  // the offset stops at 76. The inner max keeps the upper bound from falling below 0 when the
  // output is shorter than the window, which std::clamp does not allow.
  const int offset = std::clamp(s.scroll, 0, std::max(n - window, 0));
  const int end = n - offset;
  const int begin = std::max(end - window, 0);
  std::string body;
  for (int i = begin; i < end; ++i) {
    if (i > begin) body += '\n';
    body += tui::truncateVisible(lines[i], w - 6);
  }

  std::string header =
      st.accent.bold().render("  live › " + plainTerminalLine(s.command.display(), w) + "  ") + "  " +
      st.muted.render(statusText(m));
  if (offset > 0)
    header += "  " + st.warn.render(fmt::format(" ↑ scrolled +{} (end to follow) ", offset));
  const tui::Style box =
      tui::Style().border(tui::panelBorder, tui::kAccentColor).padding(0, 1).width(w);
  return tui::joinVertical(
      tui::Align::Left,
      {tui::truncateVisible(header, w),
       tui::truncateVisible(st.muted.render(std::string(kHelp)), w), box.render(body)});
}

}  // namespace tarvik::monitor

/*
 * Draws the console panel as text from a model it only reads. renderCommandDock puts the panel
 * together: a state row, then either the output window with the input line or the standby hint,
 * and the status row last. The scroll offset and the cursor are clamped locally, so values out of
 * range in the model do not lead outside the lines or the text. Typed text and the status message
 * go through caretForm or the highlighter, so control characters do not reach the terminal raw.
 */
#include "monitor/console_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "monitor/console.h"
#include "monitor/console_editor.h"
#include "monitor/views.h"
#include "tui/layout.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

constexpr std::string_view kReadyLine = "Brannoc console ready — type `help` or `cluster list`.";

// Whole seconds, cut and not rounded: 1.9 s gives 1. Without a clock or a start time it is 0.
long long secondsSince(const MonitorModel& m, base::Time start) {
  if (!m.now || start.isZero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(m.now().sub(start)).count();
}

// The status text cut to `inner` display columns, the last one "…".
std::string statusLine(const MonitorModel& m, int inner) {
  const std::string_view status = base::trimSpace(m.status_msg);
  const std::string text = "status: " + (status.empty() ? helpText(m) : caretForm(status));
  return tui::packageStyles().muted.render(tui::truncateVisible(text, inner));
}

std::string standbyInput(const MonitorModel& m) {
  const auto& st = tui::packageStyles();
  std::string hint;
  switch (m.input_mode) {
    case InputMode::search:
      hint = "/" + caretForm(m.input_buf);
      break;
    case InputMode::lock_password:
    case InputMode::lock_confirm:
      // One star per code point, not per byte, so "é" shows one star and the password itself is
      // not drawn.
      hint = "locker password: " + std::string(base::runeCount(m.input_buf), '*');
      break;
    case InputMode::none:
    default:
      hint = "press `t` to activate command console";
  }
  return st.accent.render("> ") + st.muted.render(hint);
}

}  // namespace

std::string renderDockOutput(const MonitorModel& m, int n, int w, const std::string& busy) {
  if (n <= 0) return {};
  const auto& st = tui::packageStyles();
  // With a busy text and more than one row, the last row is set aside for it: n = 10 leaves 9 for
  // output.
  const int slots = !busy.empty() && n > 1 ? n - 1 : n;
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(n));
  const int total = static_cast<int>(m.term_lines.size());
  if (total == 0) {
    rows.push_back(st.muted.render(kReadyLine));
  } else {
    // The offset counts lines up from the newest. With 100 lines, 9 slots and a scroll of 5, end
    // is 95 and start 86, so indexes 86 to 94 show. A scroll of 500 is held at 91, which shows the
    // first 9.
    const int offset = std::clamp(m.term_scroll, 0, std::max(total - slots, 0));
    const int end = total - offset;
    const int start = std::max(end - slots, 0);
    for (int i = start; i < end; ++i) {
      rows.push_back(tui::truncateVisible(m.term_lines[static_cast<std::size_t>(i)], w));
    }
    if (offset > 0 && !rows.empty()) {
      const std::string notice = fmt::format("↑ scrolled +{} (alt+↓ to follow)", offset);
      const int len = tui::visibleLen(notice);
      // Right-aligned with one column left free: a 31-column notice in 74 columns gets 42 spaces.
      // It replaces the last output row instead of adding one, so the height stays the same.
      const int pad = len < w ? w - len - 1 : 0;
      rows[std::min(rows.size(), static_cast<std::size_t>(slots)) - 1] =
          std::string(static_cast<std::size_t>(std::max(pad, 0)), ' ') + st.dim.render(notice);
    }
  }
  while (static_cast<int>(rows.size()) < slots) rows.emplace_back();
  // Added after the blank rows, so the spinner stays at the bottom even when there is little
  // output.
  if (!busy.empty()) rows.push_back(tui::truncateVisible(busy, w));
  while (static_cast<int>(rows.size()) < n) rows.emplace_back();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

std::string renderConsoleInput(const MonitorModel& m) {
  const auto& st = tui::packageStyles();
  std::string out = base::trimSpace(m.term_cont).empty() ? st.accent.render("> ")
                                                         : st.warn.render("CONT> ");
  const std::u32string line = toRunes(m.term_partial);
  const int cursor = std::clamp(m.term_cursor, 0, static_cast<int>(line.size()));
  const tui::Style cursor_style = tui::Style().reverse();
  // Past the last character there is nothing to invert, so a reversed space stands for the cursor.
  // Only this case colours the words; with the cursor inside the line the text is drawn plain.
  if (cursor == static_cast<int>(line.size())) {
    out += highlightConsoleInput(m.term_partial);
    out += cursor_style.render(" ");
    return out;
  }
  // The cursor covers the whole character it stands in: a character of
  // several code points (an emoji sequence, a syllable of conjoining
  // letters) split by the cursor's colours would be drawn as its parts.
  const std::string_view text = m.term_partial;
  std::size_t at = 0;  // the cursor's code point, in bytes of the text
  // The model counts code points but the text is cut by bytes: in "aéb" a cursor of 2 gives byte
  // 3.
  for (int i = 0; i < cursor && at < text.size(); ++i) {
    std::size_t size = 0;
    (void)base::decodeRune(text.substr(at), size);
    at += size;
  }
  std::size_t start = 0, end = 0;
  // Stops at the first segment that ends after the cursor's byte, so start and end enclose that
  // character even when the cursor points into its middle.
  for (tui::SegmentReader r(text); !r.done() && end <= at;) {
    start = r.offset();
    (void)r.next();
    end = r.offset();
  }
  out += caretForm(text.substr(0, start));
  out += cursor_style.render(caretForm(text.substr(start, end - start)));
  out += caretForm(text.substr(end));
  return out;
}

std::string renderCommandDock(const MonitorModel& m, int w) {
  const auto& st = tui::packageStyles();
  const bool open = m.term_mode;
  // A width of 80 gives 74; the floor of 20 keeps the value positive in a very narrow window.
  const int inner = std::max(w - 6, 20);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("state: {} · history: {}",
                              open ? st.ok.render("ACTIVE") : st.muted.render("STANDBY"),
                              m.term_history.size()));
  const long long elapsed = m.term_busy ? secondsSince(m, m.spinner_start) : 0;
  if (open) {
    const std::string busy =
        m.term_busy ? tui::renderThinkingSpinner(m.think_frame, inner, elapsed) : std::string();
    // This one entry holds several rows already joined by newlines, which fits the joining below.
    lines.push_back(renderDockOutput(m, dockOutputHeight(m), inner, busy));
    lines.push_back(tui::truncateVisible(renderConsoleInput(m), inner));
  } else {
    // Standby has no output window to carry the spinner, so a run still in flight gets its own
    // row.
    if (m.term_busy)
      lines.push_back(tui::renderThinkingSpinner(m.think_frame, std::max(w - 8, 20), elapsed));
    lines.push_back(standbyInput(m));
  }
  lines.push_back(statusLine(m, inner));
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  return tui::renderPanelStyled(open ? "Command Console (ACTIVE)" : "Command Console", body, w,
                                st.accent_panel);
}

}  // namespace tarvik::monitor

#include "monitor/frame.h"

#include <vector>

#include "base/text.h"
#include "monitor/console_view.h"
#include "monitor/docs_view.h"
#include "monitor/live_fleet.h"
#include "monitor/live_plugin.h"
#include "monitor/lock_screen.h"
#include "monitor/privacy.h"
#include "monitor/settings_view.h"
#include "monitor/ssh_render.h"
#include "monitor/view_network.h"
#include "monitor/view_usage.h"
#include "monitor/views.h"
#include "tui/layout.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string body(const MonitorModel& m, int w, int budget) {
  const bool always = m.view == View::clusters || m.view == View::settings || m.view == View::docs;
  if (!m.has_cluster && !always) {
    return tui::renderFixedPanel("Workspace", kWorkspaceNotice, w, budget, m.content_scroll,
                                 tui::packageStyles().panel);
  }
  switch (m.view) {
    case View::clusters:
      return renderClusterOverviewDashboard(m, w);
    case View::network:
      return renderNetworkDashboard(m, w);
    case View::settings:
      return renderSettingsDashboard(m, w);
    case View::docs:
      return renderDocsDashboard(m, w);
    case View::usage:
      return renderUsageDashboard(m, w);
    case View::live:
      return renderLiveDashboard(m, w);
    case View::overview:
    default:
      return renderOverviewDashboard(m, w);
  }
}

}  // namespace

int visibleHeight(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

namespace {

int budgetOf(const MonitorModel& m, int header_lines, std::string_view dock) {
  if (m.height <= 0) return 0;
  return std::max(3, m.height - header_lines - visibleHeight(dock) - 2);
}

}  // namespace

int contentBudget(const MonitorModel& m, std::string_view header, std::string_view dock) {
  return budgetOf(m, visibleHeight(header), dock);
}

std::string clampToTerminalHeight(const MonitorModel& m, std::string_view text) {
  if (m.height <= 0) return std::string(text);
  const int w = m.width > 0 ? m.width : 120;
  const auto lines = splitLines(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(w + 1) * static_cast<std::size_t>(m.height) * 2);
  for (int i = 0; i < m.height; ++i) {
    if (i > 0) out += '\n';
    if (static_cast<std::size_t>(i) >= lines.size()) {
      out.append(static_cast<std::size_t>(w), ' ');
      continue;
    }
    // Measured once: a line cut to w columns takes them all.
    const std::string_view line = lines[static_cast<std::size_t>(i)];
    const int shown = tui::visibleLen(line);
    if (shown > w) {
      out += tui::truncateVisible(line, w);
      continue;
    }
    out += line;
    out.append(static_cast<std::size_t>(w - shown), ' ');
  }
  return out;
}

int contentWidth(const MonitorModel& m) { return m.width - 2 > 0 ? m.width - 2 : 118; }

int mainViewportHeight(const MonitorModel& m, int width) {
  if (m.height <= 0) return 18;
  // The header's height is fixed: it need not be drawn to be measured.
  return std::max(8, budgetOf(m, kHeaderLines, renderCommandDock(m, width)));
}

std::string composeWithSidebar(std::string_view main, std::string_view sidebar, int, int main_width,
                               int sidebar_width) {
  if (sidebar_width <= 0 || main_width <= 0 || base::trimSpace(sidebar).empty())
    return std::string(main);
  const auto left = splitLines(main);
  const auto right = splitLines(sidebar);
  // Each line of the main block measured once.
  std::vector<int> widths;
  const int left_width = tui::measureEach(left, widths);
  std::string out;
  out.reserve(main.size() + sidebar.size() + 2 * std::max(left.size(), right.size()));
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    if (i > 0) out += '\n';
    const int cols = i < left.size() ? widths[i] : 0;
    if (i < left.size()) out += left[i];
    out.append(static_cast<std::size_t>(std::max(0, left_width - cols)) + 1, ' ');
    if (i < right.size()) out += right[i];
  }
  return out;
}

std::string applyPrivacy(const MonitorModel& m, std::string text) {
  return m.privacy_mode ? applyPrivacyMultiline(text) : text;
}

namespace {

// A line of the block as clampToTerminalHeight gives it after the frame
// style: the style pads it to the widest line, so it is then that wide,
// and it is cut or padded to the terminal's width.
void appendFramedLine(std::string& out, std::string_view line, int cols, int widest, int width) {
  const tui::Style& frame = tui::packageStyles().frame;
  if (widest <= width) {
    frame.appendLine(out, line, cols, widest);
    out.append(static_cast<std::size_t>(width - widest), ' ');
    return;
  }
  std::string styled;
  frame.appendLine(styled, line, cols, widest);
  out += tui::truncateVisible(styled, width);
}

// clampToTerminalHeight(m, frame style's render(block)), each line
// measured once, the measures written to `kept`; `header` is the block's
// first lines.
std::string frameBlock(const MonitorModel& m, std::string_view header, std::string_view block,
                       KeptBody& kept) {
  kept.framed = false;
  const tui::Style& frame = tui::packageStyles().frame;
  if (m.height <= 0 || m.width <= 0 || !tui::measuredOnce(block) || frame.hasBorder() ||
      frame.paddingSizes().left + frame.paddingSizes().right + frame.paddingSizes().top +
              frame.paddingSizes().bottom !=
          0)
    return clampToTerminalHeight(m, frame.render(block));
  const auto lines = splitLines(block);
  std::vector<int> widths;
  const int widest = tui::measureEach(lines, widths);
  std::string out;
  out.reserve(block.size() + static_cast<std::size_t>(m.height) *
                                 static_cast<std::size_t>(m.width + 16));
  for (int i = 0; i < m.height; ++i) {
    if (i > 0) out += '\n';
    const auto n = static_cast<std::size_t>(i);
    if (n >= lines.size()) {
      out.append(static_cast<std::size_t>(m.width), ' ');
      continue;
    }
    appendFramedLine(out, lines[n], widths[n], widest, m.width);
  }
  const auto header_lines = static_cast<std::size_t>(visibleHeight(header));
  if (header_lines < static_cast<std::size_t>(m.height) && header_lines <= lines.size()) {
    kept.framed = true;
    kept.height = m.height;
    kept.widest = widest;
    kept.header_widths.assign(widths.begin(), widths.begin() + static_cast<long>(header_lines));
  }
  return out;
}

// Each of `lines` masked: one the last frame drew as it is now, at its
// place, takes the mask it had then; the others are masked together
// (masking finds nothing across a line feed, so a line is masked as it
// would be alone). Nothing when their masks do not come apart line by line.
std::optional<std::vector<std::string>> maskedLines(const std::vector<std::string_view>& lines,
                                                    const KeptBody& kept) {
  const auto kept_at = [&](std::size_t i) {
    return i < kept.plain_lines.size() && i < kept.masked_lines.size() &&
           kept.plain_lines[i] == lines[i];
  };
  std::vector<std::size_t> changed;
  std::string fresh;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kept_at(i)) continue;
    if (!changed.empty()) fresh += '\n';
    fresh += lines[i];
    changed.push_back(i);
  }
  const std::string masked = changed.empty() ? std::string() : applyPrivacyMultiline(fresh);
  const auto parts = splitLines(masked);
  if (!changed.empty() && parts.size() != changed.size()) return std::nullopt;
  std::vector<std::string> out(lines.size());
  for (std::size_t i = 0, c = 0; i < lines.size(); ++i) {
    if (c < changed.size() && changed[c] == i) {
      out[i].assign(parts[c++]);
    } else {
      out[i] = kept.masked_lines[i];
    }
  }
  return out;
}

// applyPrivacy(m, text), masking only the lines that differ from the last
// frame's; the lines and their masks are written to `kept`.
std::string maskByLine(const MonitorModel& m, std::string text, KeptBody& kept) {
  if (!m.privacy_mode) {
    kept.plain_lines.clear();
    kept.masked_lines.clear();
    return text;
  }
  const auto lines = splitLines(text);
  auto masked = maskedLines(lines, kept);
  if (!masked) {
    kept.plain_lines.clear();
    kept.masked_lines.clear();
    return applyPrivacyMultiline(text);
  }
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < masked->size(); ++i) {
    if (i > 0) out += '\n';
    out += (*masked)[i];
  }
  kept.plain_lines.assign(lines.begin(), lines.end());
  kept.masked_lines = std::move(*masked);
  return out;
}

}  // namespace

std::string view(const MonitorModel& m) {
  KeptBody none;
  return view(m, none, false);
}

std::string view(const MonitorModel& m, KeptBody& kept, bool same_body) {
  const auto& styles = tui::packageStyles();
  const int w = contentWidth(m);
  const bool reuse = same_body && kept.valid;
  kept.valid = false;
  kept.framed = false;
  if (m.locked) return applyPrivacy(m, clampToTerminalHeight(m, renderLockedView(m, w)));
  if (m.live_cmd_active)
    return applyPrivacy(m, renderLiveCmdView(m, w, m.height > 0 ? m.height : 32));
  if (m.ssh_mode) return applyPrivacy(m, renderSSHView(m));
  // Wrapped, never cut: the width it asks for is at its end, and a terminal
  // too narrow for the dashboard is narrower than the sentence too.
  if (w < 68) return styles.muted.width(m.width).render(kWidthWarning);
  const std::string header = renderHeader(m, w);
  const std::string dock = renderCommandDock(m, w);
  if (m.term_mode && m.term_full) {
    return applyPrivacy(m, clampToTerminalHeight(m, styles.frame.render(header + "\n\n" + dock)));
  }
  const int budget = contentBudget(m, header, dock);
  if (!reuse || kept.width != w || kept.budget != budget) {
    kept.text = body(m, w, budget);
    if (budget > 0) kept.text = tui::clipBodyToHeight(kept.text, budget, m.content_scroll);
    kept.width = w;
    kept.budget = budget;
  }
  kept.valid = true;
  return maskByLine(m, frameBlock(m, header, header + "\n\n" + kept.text + "\n\n" + dock, kept),
                    kept);
}

std::optional<std::string> reframeHeader(const MonitorModel& m, const KeptBody& kept,
                                         std::string_view last) {
  if (!kept.valid || !kept.framed || m.term_busy || m.height != kept.height ||
      contentWidth(m) != kept.width)
    return std::nullopt;
  const std::string header = renderHeader(m, kept.width);
  if (!tui::measuredOnce(header)) return std::nullopt;
  const auto lines = splitLines(header);
  if (lines.size() != kept.header_widths.size()) return std::nullopt;
  std::vector<int> widths;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    widths.push_back(tui::visibleLen(lines[i]));
    if (widths.back() != kept.header_widths[i]) return std::nullopt;
  }
  // The rest of the last frame: what follows its header's lines.
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    at = last.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string out;
  out.reserve(last.size());
  if (!m.privacy_mode) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      appendFramedLine(out, lines[i], widths[i], kept.widest, m.width);
      out += '\n';
    }
    out.append(last.substr(at));
    return out;
  }
  // The header's lines are masked as the whole frame's would be.
  std::vector<std::string> framed(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    appendFramedLine(framed[i], lines[i], widths[i], kept.widest, m.width);
  const auto masked = maskedLines({framed.begin(), framed.end()}, kept);
  if (!masked) return std::nullopt;
  for (const std::string& line : *masked) {
    out += line;
    out += '\n';
  }
  out.append(last.substr(at));
  return out;
}

}  // namespace tarvik::monitor

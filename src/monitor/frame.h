// The frame: the mode (lock screen, live plugin view, embedded shell, width
// warning, full-screen console, dashboard), header, body and command dock
// stacked, the body clipped to the room left, the whole cut and padded to
// exactly the terminal's size. Pure: nothing here changes the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/model.h"

namespace tarvik::monitor {

inline constexpr std::string_view kWidthWarning =
    "Terminal width is too small for dashboard. Increase width to >= 70 columns.";
inline constexpr std::string_view kWorkspaceNotice =
    "No active cluster.\n\nOpen Tarvik console with `t` and run:\n"
    "cluster connect --name eu-1 --host <ip> --user root --auth key --key-path ~/.ssh/id_ed25519";

[[nodiscard]] std::string view(const MonitorModel& m);

// The dashboard's body as a frame drew it (clipped to the room left) and
// the width and room it was drawn for; `valid` once one is drawn.
struct KeptBody {
  bool valid = false;
  int width = 0;
  int budget = 0;
  std::string text;
  // How the frame drew the block around it, when it measured each line
  // once (see reframeHeader): the terminal's height, the widest line and
  // the header's line widths.
  bool framed = false;
  int height = 0;
  int widest = 0;
  std::vector<int> header_widths;
  // With privacy masking on, the last frame's lines as drawn and masked.
  std::vector<std::string> plain_lines, masked_lines;
};
// view(m), its dashboard body drawn into `kept`; when `same_body` says the
// model changed since `kept` was drawn only in what the header and the
// command dock show, the kept body is used instead (if drawn at the same
// width and room).
[[nodiscard]] std::string view(const MonitorModel& m, KeptBody& kept, bool same_body);
// The frame of `m` made from `last`, the frame view(m, kept, ...) drew
// before, when the model changed since only in what the header shows: the
// header's lines are drawn again (and masked, with privacy masking on)
// and the rest of `last` kept. Nothing when that cannot give view(m)'s
// bytes (a busy console whose dock counts seconds, a header of other
// widths, another size).
[[nodiscard]] std::optional<std::string> reframeHeader(const MonitorModel& m, const KeptBody& kept,
                                                       std::string_view last);

// Body lines left by the header and the dock (at least 3); 0 (no limit)
// while the terminal height is unknown.
[[nodiscard]] int contentBudget(const MonitorModel& m, std::string_view header,
                                std::string_view dock);
// Every line cut or padded to the terminal width, exactly `height` lines;
// unchanged while the height is unknown.
[[nodiscard]] std::string clampToTerminalHeight(const MonitorModel& m, std::string_view text);
// The body height of a view: 18 while the height is unknown, else the
// content budget of the header and the dock, at least 8.
[[nodiscard]] int mainViewportHeight(const MonitorModel& m, int width);
// The width the views draw at: the terminal's less 2, or 118 before the
// first size report.
[[nodiscard]] int contentWidth(const MonitorModel& m);
// Main block, a one-space column and the sidebar side by side, aligned at
// the top; the main block alone without a sidebar.
[[nodiscard]] std::string composeWithSidebar(std::string_view main, std::string_view sidebar,
                                             int total_width, int main_width, int sidebar_width);
// 0 for an empty text, else line feeds plus one.
[[nodiscard]] int visibleHeight(std::string_view text);
// The frame masked while privacy masking is on.
[[nodiscard]] std::string applyPrivacy(const MonitorModel& m, std::string text);

}  // namespace tarvik::monitor

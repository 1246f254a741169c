// Drawing the embedded SSH terminal: the title line, the emulator's screen
// (or the scrollback window) in a box, and the status line.
#pragma once

#include <optional>
#include <string>

#include "monitor/model.h"
#include "tui/vterm.h"

namespace tarvik::monitor {

// The whole frame of the SSH view.
[[nodiscard]] std::string renderSSHView(const MonitorModel& m);
// The screen: "(session not ready)" without an emulator, the scrollback
// window while scrolled back, else the emulator's rows.
[[nodiscard]] std::string renderVTBody(const MonitorModel& m);
// The scrollback window: sshRows lines ending `offset` lines before the
// newest, each cut and padded to sshCols columns.
[[nodiscard]] std::string renderScrollbackBody(const SSHState& s);
// One emulator row of `cols` columns: runs of equal colours and
// attributes with one style change each, a wide character once, and the
// cursor cell (when visible and on this row) bold #101010 on #D97757.
// The caller holds the emulator's lock.
[[nodiscard]] std::string renderVTRow(const tui::VTerminal& vt, int row, int cols,
                                      const tui::VTCursor& cursor);
// The SGR parameters of a foreground and background ("" when both are
// the terminal's defaults), e.g. "38;5;9;48;2;18;52;86".
[[nodiscard]] std::string styleForColors(tui::VTColor fg, tui::VTColor bg);
// "9" for palette colour 9, "#123456" for a 24-bit colour, nothing for the
// default colours.
[[nodiscard]] std::optional<std::string> vtColorToTermColor(tui::VTColor c);

}  // namespace tarvik::monitor

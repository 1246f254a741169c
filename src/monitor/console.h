// The console's output buffer: command output blocks and single lines,
// capped at the newest 800 lines, and the scroll offset of its window.
#pragma once

#include <string>
#include <string_view>

#include "base/budget.h"
#include "monitor/model.h"

namespace tarvik::monitor {

inline constexpr std::size_t kMaxTermLines = 800;
// The columns a buffer line keeps: wider than any terminal's window, which
// shows a line's first columns only.
inline constexpr int kMaxTermLineColumns = 1024;
// The bytes a buffer line keeps, its cut's reset and "…" included: a column
// of four-byte characters for each kept column, so only a line that takes
// almost no columns for its bytes (zero-width characters, a flood of
// combining marks) is cut by it. With the line count it bounds what the
// buffer holds in bytes, whatever the commands printed: a line's result may
// be a MiB on one line, and the console runs many.
inline constexpr std::size_t kMaxTermLineBytes = base::kConsoleLineBytes;
// What the buffer's lines hold at most: 800 × 4 KiB = 3.125 MiB.
inline constexpr std::size_t kMaxTermBufferBytes = kMaxTermLines * kMaxTermLineBytes;

// Appends one line, cut to kMaxTermLineColumns and to kMaxTermLineBytes
// (ending "…", cut where a grapheme cluster starts, or inside a cluster that
// alone outgrows the bytes where a character starts); keeps the newest 800
// and follows the end (scroll 0).
void pushTerminalLine(MonitorModel& m, std::string line);
// A block of command output: carriage returns made line ends, sanitized
// (colours kept), split into lines, trailing blank lines dropped, the first
// marked "  ⎿  " and the rest indented to line up under it. A blank block
// adds nothing.
void appendConsoleOutput(MonitorModel& m, std::string_view text);
// Command output made safe to draw: every escape sequence (colour
// included), every control but tab and line feed, and NULs removed; invalid
// UTF-8 replaced.
[[nodiscard]] std::string sanitizeTerminalChunk(std::string_view text);
// Text the operator typed, drawn as it is except control characters, which
// show in caret form ("^[" for ESC, "^?" for DEL, "^[[" for the 8-bit CSI),
// so nothing typed or pasted can drive the terminal.
[[nodiscard]] std::string caretForm(std::string_view text);

// The line editor's text as code points and back.
[[nodiscard]] std::u32string toRunes(std::string_view text);
[[nodiscard]] std::string fromRunes(std::u32string_view runes);

// Lines of the output window: full screen max(height - 15, 10); docked 8
// while the height is unknown, else height - 16 bounded to 3..8.
[[nodiscard]] int dockOutputHeight(const MonitorModel& m);
// Moves the window `delta` lines back (positive) or forward, bounded.
void scrollConsole(MonitorModel& m, int delta);
// Bounds the scroll to 0..max(lines - window, 0).
void clampTermScroll(MonitorModel& m);

}  // namespace tarvik::monitor

// The plain-text scrollback of the embedded SSH terminal and its offset.
#pragma once

#include <string_view>

#include "monitor/ssh_state.h"

namespace tarvik::monitor {

// Adds the output's finished lines: "\r\n" and "\n" end a line, of a line
// with carriage returns only the part after the last one stays (what it
// overwrote is gone), and each line is sanitized (no escape sequences or
// controls; tabs to the next multiple of 8 columns). Text after the last
// line break waits in `pending`. Only the newest 5000 lines stay. While
// scrolled back the offset follows, so the window stays on its lines.
void captureSSHScrollback(SSHState& s, std::string_view bytes);
// The offset bounded to 0..max(lines - rows, 0).
void clampSSHScroll(SSHState& s);
// Positive: back (older lines); negative: forward.
void scrollSSH(SSHState& s, int delta);

}  // namespace tarvik::monitor

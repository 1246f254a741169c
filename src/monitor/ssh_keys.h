// The bytes a key sends to the remote terminal of the embedded SSH view.
#pragma once

#include <string>

#include "tui/key.h"
#include "tui/vterm.h"

namespace tarvik::monitor {

// Control letters as their control byte (tab 0x09, enter 0x0D), backspace
// 0x7F, esc, space, the cursor and editing keys as the emulator encodes
// them in the modes the remote program set (ESC [ A, or ESC O A with
// application cursor keys), shift+tab ESC [ Z, typed characters as UTF-8
// (with alt after an ESC), pasted text through the emulator's paste (the
// bracketed-paste markers only when the remote program asked for them).
// Alt is ignored for the named keys. Anything else (shifted and control
// arrows, ctrl+@, ctrl+\, ctrl+^, ctrl+_) sends nothing. Any bytes the
// emulator still had for the remote come first.
[[nodiscard]] std::string keyMsgToPTY(tui::VTerminal& vt, const tui::Key& key);

}  // namespace tarvik::monitor

// Terminal control for the commands: the is-a-terminal test, the window
// size and raw mode (from the terminal runtime), and password input without
// echo.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tui/terminal.h"

namespace tarvik::cli {

using tui::isTerminal;
using tui::RawModeGuard;
using tui::TerminalSize;
using tui::terminalSize;

// Reads one line from the terminal `fd` with echo off (restored afterwards,
// with any input typed and not read discarded); the line feed is not part
// of the result. `promptShown(false)` runs once echo is off, so a prompt it
// prints can never be answered into an echoing terminal. A stop (SIGTSTP)
// gives the terminal its modes back before the process stops, with what was
// typed and not read; continued in the foreground it turns echo off again,
// drops what it had of the line and what the terminal holds, and runs
// `promptShown(true)`: the answer starts over from empty, never half kept.
// In the background it never reads the terminal (it stops as a read there
// would, SIGTTIN, and starts over the same way once back). The end of `ctx`
// ends the wait with its error and gives the modes back at once, on the
// thread that ends it.
[[nodiscard]] base::Result<std::string> readPasswordNoEcho(
    int fd, const base::Context& ctx, const std::function<void(bool again)>& promptShown = {});

}  // namespace tarvik::cli

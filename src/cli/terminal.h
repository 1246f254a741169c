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
// of the result. `promptShown` runs once echo is off, so a prompt it prints
// can never be answered into an echoing terminal. Continued in the
// foreground after a stop, it turns echo off again. The end of `ctx` ends
// the wait with its error.
[[nodiscard]] base::Result<std::string> readPasswordNoEcho(
    int fd, const base::Context& ctx, const std::function<void()>& promptShown = {});

}  // namespace tarvik::cli

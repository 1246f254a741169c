// Secrets asked on the terminal. A prompt is shown, and the terminal read,
// only when the command runs on the process's own terminal: a captured run
// (the console, the bot, runbooks, tasks) must never read a terminal that
// belongs to something else.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::cli {

class App;

// True only when the App's result stream is the process's standard output
// and standard input is a terminal.
[[nodiscard]] bool canPromptInteractive(const App& app);

// Said before the prompt is shown again to a process stopped and resumed
// while it waited: what was typed before the stop is gone.
inline constexpr std::string_view kPromptRestarted =
    "(stopped and resumed: what was typed before is dropped; type it again)";

// Prints the prompt on `out`, reads one line from standard input with echo
// off, prints a newline on `out`; the answer trimmed. Stopped and resumed,
// it says so and prints the prompt again; the answer is what is typed after
// that. The end of the command's context (ambientContext()) ends the wait
// with its error.
[[nodiscard]] base::Result<std::string> promptPassword(std::ostream& out, std::string_view prompt);

// The secret an option gave (trimmed), or, when it was left blank and the
// command runs at the process's own terminal (canPromptInteractive), the
// answer to `prompt` typed without echo; so no secret has to stand in a
// command line, where every local account may read it. Off a terminal a
// blank stays blank, and the refusal of it adds cluster::kAskedAtTerminal.
[[nodiscard]] base::Result<std::string> secretOrAsk(const App& app, std::string_view given,
                                                    std::string_view prompt);

}  // namespace tarvik::cli

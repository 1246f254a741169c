/*
 * Asks for a secret on the terminal with echo off, but only when the run owns that terminal and no
 * secret was given already.
 */
#include "cli/prompt.h"

#include <unistd.h>

#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/terminal.h"

namespace tarvik::cli {

bool canPromptInteractive(const App& app) {
  return app.terminal_out != nullptr && isTerminal(STDIN_FILENO);
}

base::Result<std::string> promptPassword(std::ostream& out, std::string_view prompt) {
  auto line = readPasswordNoEcho(STDIN_FILENO, ambientContext(), [&](bool again) {
    if (again) out << "\n" << kPromptRestarted << "\n";
    out << prompt << std::flush;
  });
  // With echo off the typed Enter does not move the cursor; this also runs before an error is
  // returned, so its message starts a fresh line.
  out << "\n" << std::flush;
  if (!line) return base::fail(line.error());
  return std::string(base::trimSpace(*line));
}

base::Result<std::string> secretOrAsk(const App& app, std::string_view given,
                                      std::string_view prompt) {
  std::string secret(base::trimSpace(given));
  if (!secret.empty() || !canPromptInteractive(app)) return secret;
  return promptPassword(app.out, prompt);
}

}  // namespace tarvik::cli

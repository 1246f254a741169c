// The console's "!" escape: one line of the local shell, run as
// "/bin/sh -lc <text>" in a session of its own (no controlling terminal,
// input from /dev/null), so it can never take the dashboard's terminal. Its
// output (standard output and error together) is kept as
// base::kShellEscapeOutput says, the newest part; its whole process group is killed when the shell ends, when
// it is interrupted and when the monitor quits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "monitor/commands.h"
#include "monitor/model.h"

namespace tarvik::monitor {

inline constexpr std::string_view kCmdShellEscape = "shellEscape";

// One shell escape in flight, shared by the command that runs it and the
// model (whose esc interrupts it). Thread-safe.
class ShellEscapeJob {
 public:
  // Kills the process group; true when the shell was still running.
  bool interrupt();
  [[nodiscard]] bool running() const;

  // The runner's side: the started shell (its pid is its group id), and its
  // end (after which interrupt does nothing).
  void started(pid_t pid);
  void finished();

 private:
  mutable std::mutex mu_;
  pid_t pgid_ = 0;  // guarded by mu_; 0 before the start and after the end
  bool interrupted_ = false;
};

struct ShellRun {
  std::string output;
  int exit_code = 0;
};

// Runs the text and waits for its end (or for the context or the job to
// end it). Exit code 0, the shell's status, -1 after a signal, 1 when it
// could not be started (the output then tells why, unless the shell
// printed something).
[[nodiscard]] ShellRun runShellEscape(const std::string& text, ShellEscapeJob& job,
                                      const base::Context& ctx);

// The command of a run: yields ConsoleExecResultMsg with the run id,
// `shown` ("!" and the text, secrets masked) as its command, the output and
// the exit code. The job is set in the model for esc.
[[nodiscard]] Cmds runShellEscapeCmd(MonitorModel& m, const std::string& text, std::uint64_t id,
                                     const std::string& shown);

}  // namespace tarvik::monitor

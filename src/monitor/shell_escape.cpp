/*
 * Runs one shell line as a child process, collects its output through a pipe and reports the text
 * with an exit code. runShellEscapeCmd shares a job between the model and the command, and
 * runShellEscape does the work in one loop that watches the context, the shell and the pipe
 * together. The job holds the group id under its mutex from started to finished, so that another
 * thread can kill the group.
 */
#include "monitor/shell_escape.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/budget.h"
#include "base/process.h"
#include "base/text.h"

namespace tarvik::monitor {

namespace {

using Clock = std::chrono::steady_clock;

// How long output may still come after the shell ended and its group was
// killed (a process that left the group can hold the pipe open).
constexpr auto kDrainAfterEnd = std::chrono::milliseconds(500);
constexpr int kPollMs = 100;

// The newest output held, from a whole line, after the line that says
// what was left out.
std::string newestLines(base::HeldBytes& held) {
  std::string text = held.kept().take();
  std::size_t dropped = held.leftOut();
  if (dropped == 0) return text;
  // Drops the cut-off first line and counts it as left out. With 100 bytes dropped and
  // "lo\nnext\n" kept, the count becomes 103 and the text "next\n". If the only newline is the
  // last character, the partial line stays, since nothing else would be left.
  if (auto nl = text.find('\n'); nl != std::string::npos && nl + 1 < text.size()) {
    dropped += nl + 1;
    text.erase(0, nl + 1);
  }
  return base::leftOutLine(dropped, base::Keeps::last) + "\n" + text;
}

// WNOWAIT leaves the ended shell unreaped, so its pid cannot be reused yet. With WNOHANG, waitid
// also returns 0 while the shell still runs, and only si_pid tells the two apart.
bool shellEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

bool ShellEscapeJob::interrupt() {
  std::lock_guard lock(mu_);
  if (pgid_ <= 0) return false;
  interrupted_ = true;
  ::kill(-pgid_, SIGKILL);
  return true;
}

bool ShellEscapeJob::running() const {
  std::lock_guard lock(mu_);
  return pgid_ > 0;
}

void ShellEscapeJob::started(pid_t pid) {
  std::lock_guard lock(mu_);
  pgid_ = pid;
  // Interrupted before it started (esc, or the monitor quit): end it now.
  if (interrupted_) ::kill(-pgid_, SIGKILL);
}

void ShellEscapeJob::finished() {
  std::lock_guard lock(mu_);
  pgid_ = 0;
}

ShellRun runShellEscape(const std::string& text, ShellEscapeJob& job, const base::Context& ctx) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe: " + errnoText(errno), 1};
  // The new session makes the shell's pid its group id, so a kill of -pid reaches the children
  // that stayed in its group. The parent's write end must be closed right after, or the pipe would
  // never report its end.
  auto spawned = base::process::spawnChild({"/bin/sh", "-lc", text},
                                           {.output_fd = fds[1], .new_session = true});
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    return {"start /bin/sh: " + errnoText(spawned.error().sysErrno()), 1};
  }
  const pid_t pid = *spawned;
  job.started(pid);

  base::HeldBytes out(base::kShellEscapeOutput);
  std::string chunk(64 * 1024, '\0');
  // The two are independent: a shell can close its output and run on, or end while another process
  // holds the pipe. The loop leaves once the shell has ended and the pipe is at its end or the
  // drain time is over.
  bool eof = false, ended = false;
  Clock::time_point ended_at;
  while (true) {
    if (ctx.done()) job.interrupt();
    if (!ended && shellEnded(pid)) {
      ended = true;
      ended_at = Clock::now();
      // The shell is a zombie until reaped, so its group id is still its own.
      ::kill(-pid, SIGKILL);
    }
    if (ended && (eof || Clock::now() - ended_at > kDrainAfterEnd)) break;
    // Polling a pipe at its end would return at once, so the wait for the shell sleeps instead of
    // spinning.
    if (eof) {
      ctx.sleepFor(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    // The timeout bounds how long a silent shell can delay the next look at the context and at its
    // end.
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
    if (n > 0) {
      out.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof = true;
    }
  }
  ::close(fds[0]);
  // Must come before waitpid: once the shell is reaped its id may be reused, and an interrupt
  // could then hit a foreign group.
  job.finished();
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  ShellRun run{.output = newestLines(out)};
  if (waited != pid) {
    const std::string why = "wait /bin/sh: " + errnoText(errno);
    if (base::trimSpace(run.output).empty()) run.output = why;
    run.exit_code = 1;
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.exit_code = -1;
  }
  return run;
}

Cmds runShellEscapeCmd(MonitorModel& m, const std::string& text, std::uint64_t id,
                       const std::string& shown) {
  // Shared ownership lets the model replace term_shell while the command still uses this job.
  auto job = std::make_shared<ShellEscapeJob>();
  m.term_shell = job;
  std::shared_ptr<void> hold = commandToken(m);
  return {std::string(kCmdShellEscape),
          tui::Cmd([job, text = std::string(base::trimSpace(text)), id, shown,
                    hold](const base::Context& ctx) -> tui::Msg {
            ShellRun run = runShellEscape(text, *job, ctx);
            return ConsoleExecResultMsg{
                .id = id, .command = shown, .output = std::move(run.output), .exit_code = run.exit_code};
          })};
}

}  // namespace tarvik::monitor

#include "support/pty_process.h"

#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tarvik::testing {
namespace {

// Reads what is there within `ms`; false at end of output.
bool readSome(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

PtyResult runInSizedPty(const std::vector<std::string>& argv, const ProcessOptions& options,
                        const std::vector<PtyStep>& dialogue, PtySize size) {
  int master = -1;
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ws.ws_col = static_cast<unsigned short>(size.cols);
  const bool sized = size.rows > 0 && size.cols > 0;
  PtyResult out;
  // The starting modes are read before the program exists: read after the
  // fork, they could already be the ones it set.
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, sized ? &ws : nullptr) != 0) return out;
  tcgetattr(slave, &out.before);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    if (login_tty(slave) != 0) _exit(126);
    execChild(argv, options);
  }
  close(slave);
  ProcessResult& result = out.process;
  bool open = true;
  std::size_t seen = 0;
  for (const auto& step : dialogue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open && result.out.find(step.expect, seen) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      open = readSome(master, result.out, 100);
    }
    auto at = result.out.find(step.expect, seen);
    if (at == std::string::npos) break;
    seen = at + step.expect.size();
    (void)!write(master, step.send.data(), step.send.size());
    if (step.rows > 0 && step.cols > 0) {
      winsize next{};
      next.ws_row = static_cast<unsigned short>(step.rows);
      next.ws_col = static_cast<unsigned short>(step.cols);
      ioctl(master, TIOCSWINSZ, &next);
      kill(pid, SIGWINCH);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open && std::chrono::steady_clock::now() < deadline) open = readSome(master, result.out, 100);
  // The output ends once every holder of the terminal has let go of it, so
  // the modes read now are those the program left behind.
  tcgetattr(master, &out.after);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

ProcessResult runInPty(const std::vector<std::string>& argv, const ProcessOptions& options,
                       const std::vector<PtyStep>& dialogue) {
  return runInSizedPty(argv, options, dialogue, {}).process;
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace tarvik::testing

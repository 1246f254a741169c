#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stop_token>

#include "base/signal_watch.h"

namespace tarvik::cli {
namespace {

// Reads `fd` up to a line feed or the end of input into `line`; a byte on
// `wake` ends the wait with the end of `ctx`.
base::Status readLine(int fd, int wake, const base::Context& ctx, std::string& line) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    if (fds[1].revents != 0) return base::fail(ctx.err().value_or(base::ErrCanceled));
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read", errno));
    if (n == 0 || c == '\n') return {};
    line += c;
  }
}

}  // namespace

base::Result<std::string> readPasswordNoEcho(int fd, const base::Context& ctx,
                                             const std::function<void()>& promptShown) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } close_wake{wake};
  std::stop_callback on_stop(ctx.stopToken(), [&] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
  });
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::fail(base::sysError("tcgetattr", errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::fail(base::sysError("tcsetattr", errno));
  std::string line;
  base::Status status;
  {
    // A shell that stopped the command and brings it back may have put its
    // own modes on the terminal meanwhile: echo goes off again once the
    // command is continued in the foreground. The watch ends before the
    // modes are given back, so it cannot undo that.
    base::SignalWatch continued({SIGCONT}, [fd, &quiet](int) {
      if (::tcgetpgrp(fd) == ::getpgrp()) ::tcsetattr(fd, TCSANOW, &quiet);
    });
    if (promptShown) promptShown();
    status = readLine(fd, wake[0], ctx, line);
  }
  // Whatever was typed and not read (the rest of a line cut short by a
  // signal) goes with the prompt instead of reaching the next reader.
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (!status) return base::fail(status.error());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tarvik::cli

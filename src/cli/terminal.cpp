#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

namespace tarvik::cli {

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
  if (promptShown) promptShown();
  std::string line;
  base::Status status;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      status = base::fail(base::sysError("poll", errno));
      break;
    }
    if (fds[1].revents != 0) {
      status = base::fail(ctx.err().value_or(base::ErrCanceled));
      break;
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = base::fail(base::sysError("read", errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  if (!status) return base::fail(status.error());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tarvik::cli

#include "cli/terminal.h"

#include <unistd.h>

#include <cerrno>

namespace tarvik::cli {

base::Result<std::string> readPasswordNoEcho(int fd, const std::function<void()>& promptShown) {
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
  for (;;) {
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

/*
 * Queries a terminal through its descriptor and holds it in raw mode with a guard, where an fd_ of
 * -1 means nothing is left to restore.
 */
#include "tui/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik::tui {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TerminalSize> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

base::Result<RawModeGuard> RawModeGuard::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::fail(base::sysError("tcgetattr", errno));
  // cfmakeraw edits in place, so it gets a copy and `saved` keeps the modes to restore.
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::fail(base::sysError("tcsetattr", errno));
  return RawModeGuard(fd, saved);
}

RawModeGuard::RawModeGuard(RawModeGuard&& other) noexcept : fd_(other.fd_), saved_(other.saved_) {
  // Otherwise the moved-from guard's destructor would end raw mode under the new one.
  other.fd_ = -1;
}

RawModeGuard::~RawModeGuard() { restore(); }

void RawModeGuard::restore() {
  if (fd_ < 0) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  // Makes a later call, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace tarvik::tui

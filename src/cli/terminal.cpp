#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stop_token>

#include "base/signal_watch.h"

namespace tarvik::cli {
namespace {

bool inForeground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

// Stops the process with `signal` as its default action would, even while
// a watch holds it; returns once the process is continued. Raised on this
// thread, so the stop comes before the return. Nothing when the process
// ignores the signal; a process group without a parent shell in the
// session (orphaned) is not stopped by it either.
void stopWith(int signal) {
  struct sigaction dfl {}, held{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, &held);
  if (held.sa_handler != SIG_IGN) ::raise(signal);
  ::sigaction(signal, &held, nullptr);
}

// Reads `fd` up to a line feed or the end of input into `line`. A byte on
// `wake` ends the wait with the end of `ctx`, or (while `ctx` goes on)
// has the terminal's ownership checked again. In the background the
// terminal is not read: the process stops as a read there would stop it,
// and checks again once continued (or after a moment, where it cannot be
// stopped). Back in the foreground it puts `quiet` on the terminal again:
// a shell that brings a running job to the foreground does not continue
// it, and has put its own modes on the terminal.
// Once the process was stopped (`resumed` set), coming back to the
// foreground also drops what was read of the line and whatever the terminal
// holds, and calls `askAgain`: the stop took what was typed before it, so
// the answer starts over, and visibly.
base::Status readLine(int fd, int wake, const base::Context& ctx, const termios& quiet,
                      std::atomic<bool>& resumed, const std::function<void()>& askAgain,
                      std::string& line) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  bool away = false;
  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);
    if (!inForeground(fd)) {
      away = true;
      resumed = true;
      stopWith(SIGTTIN);
      if (!inForeground(fd) && ::poll(fds + 1, 1, 100) < 0 && errno != EINTR)
        return base::fail(base::sysError("poll", errno));
      continue;
    }
    if (away) {
      away = false;
      if (resumed.exchange(false)) {
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        line.clear();
        if (askAgain) askAgain();
      } else {
        ::tcsetattr(fd, TCSANOW, &quiet);
      }
    }
    fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    if (fds[1].revents != 0) {
      // Woken: the context ended, or the process was continued.
      char drain[64];
      while (::read(wake, drain, sizeof drain) > 0) {
      }
      away = true;
      continue;
    }
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) continue;
    if (n < 0) return base::fail(base::sysError("read", errno));
    if (n == 0 || c == '\n') return {};
    line += c;
  }
}

// Writes a byte to `fd`; safe anywhere.
void poke(int fd) {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

}  // namespace

base::Result<std::string> readPasswordNoEcho(int fd, const base::Context& ctx,
                                             const std::function<void(bool again)>& promptShown) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(base::sysError("pipe", errno));
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } close_wake{wake};
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::fail(base::sysError("tcgetattr", errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // Whatever was typed and not read (the rest of a line cut short by a
  // signal) goes with the prompt instead of reaching the next reader.
  // In the background the shell holds the terminal and its modes.
  auto giveBack = [fd, &saved] {
    if (inForeground(fd)) ::tcsetattr(fd, TCSAFLUSH, &saved);
  };
  // Given back as the context ends, on the thread that ends it: a stop
  // signal ends it before a second one can end the process.
  std::stop_callback on_stop(ctx.stopToken(), [&] {
    giveBack();
    poke(wake[1]);
  });
  if (ctx.done()) return base::fail(*ctx.err());
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::fail(base::sysError("tcsetattr", errno));
  std::string line;
  base::Status status;
  std::atomic<bool> resumed = false;
  {
    // A stop (Ctrl-Z, or one sent from outside) gives the terminal its
    // modes back first, with what was typed and not read, so the shell that
    // takes over never gets it without echo, nor a half-typed secret.
    base::SignalWatch stopped(base::signalsNotIgnored({SIGTSTP}), [&](int) {
      giveBack();
      resumed = true;
      stopWith(SIGTSTP);
      // Also where the stop did not happen (an orphaned process group):
      // the modes were given back, and the wait puts its own on again.
      poke(wake[1]);
    });
    // A shell that stopped the command and brings it back may have put its
    // own modes on the terminal meanwhile: echo goes off again once the
    // command is continued in the foreground, and the wait checks where it
    // now is. The watches end before the modes are given back, so they
    // cannot undo that.
    base::SignalWatch continued({SIGCONT}, [&](int) {
      // After a stop the wait puts them on itself, with the flush that
      // starts the answer over: nothing typed once echo is off is dropped.
      if (inForeground(fd) && !ctx.done() && !resumed) ::tcsetattr(fd, TCSANOW, &quiet);
      poke(wake[1]);
    });
    if (promptShown) promptShown(false);
    status = readLine(
        fd, wake[0], ctx, quiet, resumed,
        [&] {
          if (promptShown) promptShown(true);
        },
        line);
  }
  giveBack();
  if (!status) return base::fail(status.error());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tarvik::cli

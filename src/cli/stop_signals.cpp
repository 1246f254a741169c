#include "cli/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarvik::cli {
namespace {

// The write end of the current notice pipe: all the handler may touch.
std::atomic<int> notice_fd{-1};

void onStopSignal(int) {
  int saved = errno;
  int fd = notice_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(const base::Context& parent) : ctx_(base::Context::withCancel(parent)) {
  if (::pipe2(notices_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  notice_fd.store(notices_[1]);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previous_int_);
  ::sigaction(SIGTERM, &sa, &previous_term_);
  installed_ = true;
  thread_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  if (installed_) {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    notice_fd.store(-1);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
  }
  for (int fd : {notices_[0], notices_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void StopSignals::watch() {
  pollfd fds[2] = {{notices_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      ctx_.cancel();
      return;
    }
    if (fds[1].revents != 0) return;
  }
}

}  // namespace tarvik::cli

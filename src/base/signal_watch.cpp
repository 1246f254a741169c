#include "base/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace tarvik::base {
namespace {

// Per signal, the write end of its watch's notice pipe: all a handler may
// touch.
std::atomic<int> notice_fd[NSIG];

void onSignal(int signal) {
  const int saved = errno;
  const int fd = notice_fd[signal].load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(signal);
    // A full pipe drops the notice: one pending notice is as good as many.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

std::vector<int> signalsNotIgnored(const std::vector<int>& signals) {
  std::vector<int> out;
  for (int signal : signals) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    out.push_back(signal);
  }
  return out;
}

SignalWatch::SignalWatch(const std::vector<int>& signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  if (::pipe2(notices_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signal : signals) {
    Previous p{signal, {}, notice_fd[signal].exchange(notices_[1])};
    ::sigaction(signal, &sa, &p.action);
    previous_.push_back(p);
    signals_.push_back(signal);
  }
  installed_ = true;
  thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
  release();
  if (thread_.joinable()) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
    thread_.join();
  }
  // No handler writes to the pipe once it is closed.
  for (int signal : signals_) {
    int mine = notices_[1];
    notice_fd[signal].compare_exchange_strong(mine, -1);
  }
  for (int fd : {notices_[0], notices_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void SignalWatch::putBack(const Previous& p) {
  ::sigaction(p.signal, &p.action, nullptr);
  // A handler entered just before the line above still reads the slot: it
  // keeps this watch's pipe, open until the destructor, unless an enclosing
  // watch had the signal, whose pipe then has it again.
  if (p.action.sa_handler == onSignal) notice_fd[p.signal].store(p.notice_fd);
}

void SignalWatch::release() {
  std::lock_guard lock(mu_);
  for (const auto& p : previous_) putBack(p);
  previous_.clear();
}

void SignalWatch::release(const std::vector<int>& signals) {
  std::lock_guard lock(mu_);
  std::erase_if(previous_, [&](const Previous& p) {
    if (std::find(signals.begin(), signals.end(), p.signal) == signals.end()) return false;
    putBack(p);
    return true;
  });
}

void SignalWatch::ignore(const std::vector<int>& signals) {
  std::lock_guard lock(mu_);
  std::erase_if(previous_, [&](const Previous& p) {
    if (std::find(signals.begin(), signals.end(), p.signal) == signals.end()) return false;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(p.signal, &ignored, nullptr);
    return true;
  });
}

void SignalWatch::watch() {
  pollfd fds[2] = {{notices_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    unsigned char buf[64];
    int first = 0;
    for (ssize_t n; (n = ::read(notices_[0], buf, sizeof buf)) > 0;) {
      if (first == 0) first = buf[0];
    }
    if (first != 0) on_signal_(first);
  }
}

}  // namespace tarvik::base

#include "tui/winch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::tui {
namespace {

// The write end of the notice pipe; the signal handler touches nothing else.
std::atomic<int> notice_fd{-1};

void onWindowChange(int) {
  int saved = errno;
  int fd = notice_fd.load();
  if (fd >= 0) {
    char b = 1;
    // A full pipe drops the notice: one pending notice is as good as many.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

struct Notifier {
  int notices[2] = {-1, -1};
  int stop[2] = {-1, -1};
  std::thread thread;
  struct sigaction previous {};

  void closeAll() {
    for (int fd : {notices[0], notices[1], stop[0], stop[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class Hub {
 public:
  unsigned long subscribe(std::function<void()> callback) {
    std::lock_guard lock(mu_);
    if (!notifier_) start();
    const unsigned long id = next_id_++;
    subs_.emplace(id, std::make_shared<std::function<void()>>(std::move(callback)));
    return id;
  }

  void unsubscribe(unsigned long id) {
    std::unique_ptr<Notifier> ending;
    {
      std::lock_guard lock(mu_);
      subs_.erase(id);
      if (subs_.empty() && notifier_ && std::this_thread::get_id() != notifier_->thread.get_id()) {
        ending = std::move(notifier_);
        ::sigaction(SIGWINCH, &ending->previous, nullptr);
        notice_fd.store(-1);
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(ending->stop[1], &b, 1);
      }
    }
    if (std::this_thread::get_id() != running_.load()) {
      // Wait out a round of callbacks that may still hold this one.
      std::lock_guard calls(call_mu_);
    }
    if (ending) {
      ending->thread.join();
      ending->closeAll();
    }
  }

 private:
  void start() {
    auto n = std::make_unique<Notifier>();
    if (::pipe2(n->notices, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(n->stop, O_CLOEXEC) != 0) {
      n->closeAll();
      return;
    }
    notice_fd.store(n->notices[1]);
    struct sigaction sa {};
    sa.sa_handler = onWindowChange;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &n->previous);
    n->thread = std::thread(
        [this, read_fd = n->notices[0], stop_fd = n->stop[0]] { loop(read_fd, stop_fd); });
    notifier_ = std::move(n);
  }

  void loop(int read_fd, int stop_fd) {
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char buf[64];
      while (::read(read_fd, buf, sizeof buf) > 0) {
      }
      std::lock_guard calls(call_mu_);
      std::vector<std::shared_ptr<std::function<void()>>> now;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, fn] : subs_) now.push_back(fn);
      }
      running_.store(std::this_thread::get_id());
      for (auto& fn : now) (*fn)();
      running_.store(std::thread::id());
    }
  }

  std::mutex mu_;
  std::map<unsigned long, std::shared_ptr<std::function<void()>>> subs_;  // guarded by mu_
  unsigned long next_id_ = 1;                                             // guarded by mu_
  std::unique_ptr<Notifier> notifier_;                                    // guarded by mu_
  std::mutex call_mu_;  // held while callbacks run
  std::atomic<std::thread::id> running_{};
};

// Never destroyed: a subscription may end during process exit.
Hub& hub() {
  static Hub* h = new Hub;
  return *h;
}

}  // namespace

WindowChangeSubscription::~WindowChangeSubscription() {
  if (id_ != 0) hub().unsubscribe(id_);
}

WindowChangeSubscription::WindowChangeSubscription(WindowChangeSubscription&& other) noexcept
    : id_(other.id_) {
  other.id_ = 0;
}

WindowChangeSubscription& WindowChangeSubscription::operator=(
    WindowChangeSubscription&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) hub().unsubscribe(id_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

WindowChangeSubscription subscribeWindowChanges(std::function<void()> callback) {
  return WindowChangeSubscription(hub().subscribe(std::move(callback)));
}

}  // namespace tarvik::tui

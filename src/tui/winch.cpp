/*
 * Shares one SIGWINCH watch among the subscribers of the process. The first subscription starts
 * the watch, whose thread runs the callbacks in turn; the end of the last one normally takes it
 * down. Two mutexes split the work: mu_ guards the table and is held briefly, while call_mu_ spans
 * a round of callbacks so that unsubscribe can wait the round out.
 */
#include "tui/winch.h"

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal_watch.h"

namespace tarvik::tui {
namespace {

class Hub {
 public:
  unsigned long subscribe(std::function<void()> callback) {
    std::lock_guard lock(mu_);
    if (!watch_) start();
    const unsigned long id = next_id_++;
    subs_.emplace(id, std::make_shared<std::function<void()>>(std::move(callback)));
    return id;
  }

  void unsubscribe(unsigned long id) {
    // Destroyed after mu_ is let go, as a dispatch under way needs that lock to finish.
    std::unique_ptr<base::SignalWatch> ending;
    {
      std::lock_guard lock(mu_);
      subs_.erase(id);
      // When a callback ends the last subscription, the watch stays, as it would otherwise be
      // destroyed on its own thread; the next subscribe reuses it.
      if (subs_.empty() && watch_ && std::this_thread::get_id() != watch_->watcher()) {
        ending = std::move(watch_);
        ending->release();
      }
    }
    // A callback's thread already holds call_mu_, so locking it again here would deadlock.
    if (std::this_thread::get_id() != running_.load()) {
      // Wait out a round of callbacks that may still hold this one.
      std::lock_guard calls(call_mu_);
    }
    ending.reset();
  }

 private:
  void start() {
    auto watch = std::make_unique<base::SignalWatch>(std::vector<int>{SIGWINCH},
                                                     [this](int) { dispatch(); });
    if (*watch) watch_ = std::move(watch);
  }

  void dispatch() {
    std::lock_guard calls(call_mu_);
    // Copied so that callbacks run without mu_ and may subscribe themselves; the shared pointers
    // keep an erased function alive.
    std::vector<std::shared_ptr<std::function<void()>>> now;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : subs_) now.push_back(fn);
    }
    running_.store(std::this_thread::get_id());
    for (auto& fn : now) (*fn)();
    running_.store(std::thread::id());
  }

  std::mutex mu_;
  std::map<unsigned long, std::shared_ptr<std::function<void()>>> subs_;  // guarded by mu_
  // Starts at 1, as an id of 0 means no subscription.
  unsigned long next_id_ = 1;                                             // guarded by mu_
  std::unique_ptr<base::SignalWatch> watch_;                              // guarded by mu_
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

// Hears signals away from their handler: while a SignalWatch lives, each of
// its signals only writes a byte to a pipe, and a watcher thread calls
// `on_signal` (a burst of signals may come as one call). A signal has at
// most one watch at a time in the process.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace tarvik::base {

class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void()> on_signal);
  // Releases, then waits for the watcher thread; never call it from a
  // callback of this watch.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // False when the pipes could not be made: no handler was installed.
  explicit operator bool() const { return installed_; }

  // Puts the previous handlers back: later signals reach them. Idempotent.
  void release();

  std::thread::id watcher() const { return thread_.get_id(); }

 private:
  void watch();

  struct Previous {
    int signal;
    struct sigaction action;
  };

  std::function<void()> on_signal_;
  std::vector<Previous> previous_;
  int notices_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace tarvik::base

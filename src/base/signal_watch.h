// Hears signals away from their handler: while a SignalWatch lives, each of
// its signals only writes a byte to a pipe, and a watcher thread calls
// `on_signal` with the signal's number (a burst of signals may come as one
// call, with the first of them). A signal has at most one watch at a time
// in the process.
#pragma once

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::base {

// The signals of `signals` that the process does not ignore now, in their
// order: those a watch or a handler may take over. A signal ignored when a
// program starts (a hang-up under nohup) was meant to stay ignored.
[[nodiscard]] std::vector<int> signalsNotIgnored(const std::vector<int>& signals);

class SignalWatch {
 public:
  SignalWatch(const std::vector<int>& signals, std::function<void(int signal)> on_signal);
  // Releases, then waits for the watcher thread; never call it from a
  // callback of this watch.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // False when the pipes could not be made: no handler was installed.
  explicit operator bool() const { return installed_; }

  // Puts the previous handlers back: later signals reach them. Idempotent;
  // may be called from a callback of this watch.
  void release();
  // The same for the signals of `signals` alone; the others stay watched.
  void release(const std::vector<int>& signals);
  // Leaves the signals of `signals` that this watch still holds ignored,
  // after it too: each goes from the watch's handler to ignored in one
  // step, so one landing meanwhile never meets its previous action.
  // Idempotent; may be called from a callback of this watch.
  void ignore(const std::vector<int>& signals);

  std::thread::id watcher() const { return thread_.get_id(); }

 private:
  void watch();

  struct Previous {
    int signal;
    struct sigaction action;
    int notice_fd;  // the slot's pipe before this watch: an enclosing watch's, or -1
  };
  void putBack(const Previous& p);

  std::function<void(int)> on_signal_;
  std::mutex mu_;
  std::vector<Previous> previous_;  // guarded by mu_
  std::vector<int> signals_;        // every signal this watch took
  int notices_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace tarvik::base

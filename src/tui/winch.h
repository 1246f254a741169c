// The process's one subscription to the window-change signal. The signal
// has a single handler per process, so every part that wants to hear of
// window changes (the program loop, the pass-through shell) subscribes
// here. Callbacks run on one notifier thread, never in the signal handler;
// a burst of signals may be delivered as one call. Thread-safe.
#pragma once

#include <functional>
#include <memory>

namespace tarvik::tui {

class WindowChangeSubscription {
 public:
  WindowChangeSubscription() = default;
  // Unsubscribes; once this returns, the callback is not running and will
  // not run again. The handler is removed (the previous one restored) when
  // the last subscription ends.
  ~WindowChangeSubscription();
  WindowChangeSubscription(WindowChangeSubscription&&) noexcept;
  WindowChangeSubscription& operator=(WindowChangeSubscription&&) noexcept;
  WindowChangeSubscription(const WindowChangeSubscription&) = delete;
  WindowChangeSubscription& operator=(const WindowChangeSubscription&) = delete;

  explicit operator bool() const { return id_ != 0; }

 private:
  friend WindowChangeSubscription subscribeWindowChanges(std::function<void()> callback);
  explicit WindowChangeSubscription(unsigned long id) : id_(id) {}
  unsigned long id_ = 0;
};

// Calls `callback` after each window change until the subscription ends.
[[nodiscard]] WindowChangeSubscription subscribeWindowChanges(std::function<void()> callback);

}  // namespace tarvik::tui

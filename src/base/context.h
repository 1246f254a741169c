// Deadlines and cancellation for blocking work. A Context is a cheap handle
// on shared state: copies observe the same cancellation. Children made with
// withCancel/withTimeout end when their parent ends, never the other way.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace tarvik::base {

inline const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");
inline const Error ErrCanceled = Error::sentinel("context canceled");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();
  // A child that ends when cancel() is called on it or when the parent ends.
  static Context withCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's).
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context and its children with ErrCanceled. Idempotent.
  void cancel() const;
  // The same with `cause` as their error (e.g. the signal that stopped the
  // command); it is ErrCanceled as well.
  void cancel(const Error& cause) const;

  // Why the context ended: ErrCanceled (or the cause it was cancelled
  // with) or ErrDeadlineExceeded; nothing while it is alive.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (never negative); nothing without one.
  std::optional<std::chrono::nanoseconds> remaining() const;

  // Stop is requested on this token when the context is ended by cancel()
  // or by its parent; a passed deadline is not signalled (wait for it
  // with a time limit). For waits on a std::condition_variable_any.
  [[nodiscard]] std::stop_token stopToken() const;

  // Sleeps for `d` or until the context ends; returns false when it ended.
  bool sleepFor(std::chrono::nanoseconds d) const;

  // Shared between copies; defined in context.cpp.
  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A time limit met by one step, in words: "<what> <limit>" with the limit
// rounded to whole seconds (to milliseconds below one second), as in
// "handshake: no reply in 30s". Still ErrDeadlineExceeded.
[[nodiscard]] Error limitMet(std::string_view what, std::chrono::nanoseconds limit);

}  // namespace tarvik::base

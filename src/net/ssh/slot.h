// A one-slot queue between a worker that produces one result and a caller
// that waits for it together with its context. When the caller gives up
// first it abandons the slot: the worker's late put() then returns false and
// the worker disposes of the value itself, so neither side ever blocks on
// the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context.h"
#include "base/error.h"

namespace tarvik::net::ssh {

// Waits on `cv` until `ready()` holds or the context ends; the context's
// error in the second case. A cancellation wakes the wait through the
// context's stop token and a deadline is waited for exactly, so an idle
// wait never wakes on its own.
template <class Pred>
[[nodiscard]] base::Status waitWithContext(const base::Context& ctx,
                                           std::unique_lock<std::mutex>& lock,
                                           std::condition_variable_any& cv, Pred ready) {
  const std::stop_token stop = ctx.stopToken();
  while (!ready()) {
    if (auto err = ctx.err()) return base::fail(*err);
    if (auto d = ctx.deadline()) {
      cv.wait_until(lock, stop, *d, ready);
    } else {
      cv.wait(lock, stop, ready);
    }
  }
  return {};
}

template <class T>
class Slot {
 public:
  // Hands over the result; false when the caller has gone (the value is
  // left in `value` for the worker to dispose of).
  bool put(T& value) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The result, or the context's error after which the slot is abandoned.
  [[nodiscard]] base::Result<T> take(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (auto st = waitWithContext(ctx, lock, cv_, [&] { return value_.has_value(); }); !st) {
      abandoned_ = true;
      return base::fail(st.error());
    }
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;  // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
};

}  // namespace tarvik::net::ssh

// How long this process was kept from running (stopped with Ctrl-Z or a
// stop signal from outside, or the machine asleep), as its own clock loop
// sees it: a thread that ticks at a short interval counts a gap between
// two ticks well past that interval as time the process did not run. A
// limit counted on the steady clock runs on meanwhile, so what ends by
// it can then be told as the process's own pause, not another's silence.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::base {

class PauseClock {
 public:
  using Clock = std::chrono::steady_clock;

  // A gap longer than `tick` + `gap` counts (less one tick).
  explicit PauseClock(std::chrono::milliseconds tick = std::chrono::milliseconds(200),
                      std::chrono::milliseconds gap = std::chrono::seconds(1));
  ~PauseClock();
  PauseClock(const PauseClock&) = delete;
  PauseClock& operator=(const PauseClock&) = delete;

  // How long the process did not run since `since`, as far as seen, a gap
  // still open (the loop has not ticked since it resumed) included.
  [[nodiscard]] std::chrono::nanoseconds pausedSince(Clock::time_point since) const;

 private:
  struct Pause {
    Clock::time_point from, to;
  };
  // The gap from the last tick to `now` as a pause, when it counts.
  [[nodiscard]] bool gapTo(Clock::time_point now, Pause& out) const;

  std::chrono::milliseconds tick_, gap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;          // guarded by mu_
  Clock::time_point last_;     // guarded by mu_: the last tick
  std::vector<Pause> pauses_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarvik::base

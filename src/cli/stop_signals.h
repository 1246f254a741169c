// A context that ends when the process is asked to stop (interrupt or
// terminate), for the workers that run until then. While a StopSignals
// lives, those two signals only end its context; the previous handlers come
// back when it ends. One at a time per process.
#pragma once

#include <csignal>
#include <thread>

#include "base/context.h"

namespace tarvik::cli {

class StopSignals {
 public:
  explicit StopSignals(const base::Context& parent);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends with ErrCanceled on the first interrupt or terminate.
  const base::Context& context() const { return ctx_; }

 private:
  void watch();

  base::Context ctx_;
  int notices_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  struct sigaction previous_int_ {}, previous_term_ {};
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace tarvik::cli

// A context that ends when the process is asked to stop (interrupt or
// terminate), for the workers that run until then. While a StopSignals
// lives, those two signals only end its context; the previous handlers come
// back when it ends. One at a time per process.
#pragma once

#include "base/context.h"
#include "base/signal_watch.h"

namespace tarvik::cli {

class StopSignals {
 public:
  explicit StopSignals(const base::Context& parent);

  // Ends with ErrCanceled on the first interrupt or terminate.
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::SignalWatch watch_;
};

}  // namespace tarvik::cli

// A context that ends when the process is asked to stop (interrupt,
// terminate or hang-up), so that the command running under it cleans up and
// returns. The first of those signals ends the context with the signal's
// error ("interrupted", "terminated", "hang-up"; each also ErrCanceled),
// running the context's stop callbacks, and then gives the signals back to
// their previous handlers, so a second one ends the process as if no watch
// had been there (one heard while the callbacks ran, once they are done). A signal the process ignores
// when the watch starts (as under nohup) stays ignored. One at a time per
// process.
#pragma once

#include "base/context.h"
#include "base/signal_watch.h"

namespace tarvik::cli {

class StopSignals {
 public:
  explicit StopSignals(const base::Context& parent);

  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::SignalWatch watch_;
};

}  // namespace tarvik::cli

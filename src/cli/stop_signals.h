// A context that ends when the process is asked to stop (interrupt,
// terminate, quit or hang-up), so that the command running under it cleans
// up and returns. The first of those signals ends the context with the
// signal's error ("interrupted", "terminated", "quit", "hang-up"; each also
// ErrCanceled), running the context's stop callbacks, and then gives the
// interrupt, the terminate and the quit back to their previous handlers, so
// a second one ends the
// process as if no watch had been there (one heard while the callbacks ran,
// once they are done). A step that is better finished than cut (a node
// starting its new agent) holds the second one off: while a hold lives, a
// second interrupt, terminate or quit ends the hold's context instead, and the
// signals are given back then, or when the last hold goes. A hang-up is
// asked once: a closing terminal sends more than one, and those that follow
// the first stop signal are heard and let the clean-up go on, for the
// way-out limit at most (counted once no hold is left); then a hang-up
// heard ends the process as the hang-up's own handler would. A signal the
// process ignores when the watch starts (as under nohup) stays ignored. One
// at a time per process.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/signal_watch.h"

namespace tarvik::cli {

class StopSignals {
 public:
  explicit StopSignals(const base::Context& parent);
  // Waits for the bound of a clean-up that is still running.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const base::Context& context() const { return ctx_; }

  // A hold on the second interrupt or terminate, for as long as the
  // returned pointer lives: the context it points to ends with that
  // signal's error. Thread-safe.
  [[nodiscard]] std::shared_ptr<const base::Context> holdSecondStop();

 private:
  void heard(int signal);
  void dropHold();
  void bound();

  base::Context ctx_;
  base::Context again_;  // ended by a second stop signal while held
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;     // guarded by mu_: the command returned
  bool hung_up_ = false;  // guarded by mu_: a hang-up was heard
  int holds_ = 0;         // guarded by mu_
  std::thread bound_;     // started by the first signal
  base::SignalWatch watch_;
};

}  // namespace tarvik::cli

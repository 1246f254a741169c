#include "cli/stop_signals.h"

#include <csignal>

#include "base/way_out.h"
#include "tui/program.h"

namespace tarvik::cli {

StopSignals::StopSignals(const base::Context& parent)
    : ctx_(base::Context::withCancel(parent)),
      watch_(base::signalsNotIgnored({SIGINT, SIGTERM, SIGHUP}), [this](int signal) { heard(signal); }) {}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
  if (bound_.joinable()) bound_.join();
}

void StopSignals::heard(int signal) {
  if (signal == SIGHUP) {
    std::lock_guard lock(mu_);
    hung_up_ = true;
  }
  if (ctx_.done()) {
    // Another interrupt or terminate heard while the context was ending
    // ends the process, as one after the hand-back does; a hang-up waits
    // for the clean-up's bound.
    if (signal != SIGHUP) ::raise(signal);
    return;
  }
  // The context ends before the signals are handed back: what ends with it
  // at once (a prompt giving the terminal back) is done before a second
  // signal can end the process.
  ctx_.cancel(signal == SIGINT   ? tui::ErrInterrupted
              : signal == SIGHUP ? tui::ErrHangUp
                                 : tui::ErrTerminated);
  watch_.release({SIGINT, SIGTERM});
  std::lock_guard lock(mu_);
  if (!over_) bound_ = std::thread([this] { bound(); });
}

void StopSignals::bound() {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, base::kWayOutLimit, [this] { return over_; })) return;
  // The clean-up ran past its bound: the hang-up's own handler has it.
  watch_.release();
  if (hung_up_) ::raise(SIGHUP);
}

}  // namespace tarvik::cli

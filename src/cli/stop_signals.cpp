#include "cli/stop_signals.h"

#include <csignal>
#include <vector>

#include "base/way_out.h"
#include "tui/program.h"

namespace tarvik::cli {
namespace {

const base::Error& causeOf(int signal) {
  return signal == SIGINT    ? tui::ErrInterrupted
         : signal == SIGHUP  ? tui::ErrHangUp
         : signal == SIGQUIT ? tui::ErrQuit
                             : tui::ErrTerminated;
}

// Given back once the context has ended, so a second one ends the process.
// A quit (Ctrl-\) is a stop like an interrupt: its default action would
// leave the terminal as the command had it (echo off at a prompt) and the
// command's temporary files behind.
const std::vector<int> kHandedBack = {SIGINT, SIGTERM, SIGQUIT};

}  // namespace

StopSignals::StopSignals(const base::Context& parent)
    : ctx_(base::Context::withCancel(parent)),
      again_(base::Context::withCancel(base::Context::background())),
      watch_(base::signalsNotIgnored({SIGINT, SIGTERM, SIGHUP, SIGQUIT}),
             [this](int signal) { heard(signal); }) {}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
  if (bound_.joinable()) bound_.join();
  bool hung_up = false;
  {
    std::lock_guard lock(mu_);
    hung_up = hung_up_;
  }
  // A hang-up says the terminal is gone, and a closing terminal sends a
  // pair: one landing after the command has cleaned up must not turn its
  // ending into a death by that signal. It goes from the watch straight to
  // ignored: released first, it would meet its default action meanwhile.
  if (hung_up) watch_.ignore({SIGHUP});
  watch_.release();
}

std::shared_ptr<const base::Context> StopSignals::holdSecondStop() {
  {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  return std::shared_ptr<const base::Context>(new base::Context(again_),
                                              [this](const base::Context* held) {
                                                delete held;
                                                dropHold();
                                              });
}

void StopSignals::dropHold() {
  bool hand_back = false;
  {
    std::lock_guard lock(mu_);
    --holds_;
    // A stop heard while held kept the signals; they go back with the hold
    // (giving them back twice is harmless).
    hand_back = holds_ == 0 && ctx_.done();
  }
  cv_.notify_all();
  if (hand_back) watch_.release(kHandedBack);
}

void StopSignals::heard(int signal) {
  std::unique_lock lock(mu_);
  if (signal == SIGHUP) hung_up_ = true;
  if (ctx_.done()) {
    // Another interrupt or terminate heard while the context was ending
    // ends the process, as one after the hand-back does, unless a step
    // holds it off; a hang-up waits for the clean-up's bound.
    if (signal == SIGHUP) return;
    if (holds_ > 0 && !again_.done()) {
      lock.unlock();
      again_.cancel(causeOf(signal));
      watch_.release(kHandedBack);
      return;
    }
    lock.unlock();
    ::raise(signal);
    return;
  }
  lock.unlock();
  // The context ends before the signals are handed back: what ends with it
  // at once (a prompt giving the terminal back) is done before a second
  // signal can end the process.
  ctx_.cancel(causeOf(signal));
  lock.lock();
  const bool hand_back = holds_ == 0;
  if (!over_ && !bound_.joinable()) bound_ = std::thread([this] { bound(); });
  lock.unlock();
  if (hand_back) watch_.release(kHandedBack);
}

void StopSignals::bound() {
  std::unique_lock lock(mu_);
  // A held step has a bound of its own; the way-out limit counts from its end.
  cv_.wait(lock, [this] { return over_ || holds_ == 0; });
  if (cv_.wait_for(lock, base::kWayOutLimit, [this] { return over_; })) return;
  // The clean-up ran past its bound: the hang-up's own handler has it.
  lock.unlock();
  watch_.release();
  lock.lock();
  if (hung_up_) ::raise(SIGHUP);
}

}  // namespace tarvik::cli

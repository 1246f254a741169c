#include "cli/stop_signals.h"

#include <csignal>

#include "tui/program.h"

namespace tarvik::cli {

StopSignals::StopSignals(const base::Context& parent)
    : ctx_(base::Context::withCancel(parent)),
      watch_(base::signalsNotIgnored({SIGINT, SIGTERM, SIGHUP}), [this](int signal) {
        // Another signal heard while the context was ending ends the
        // process, as one after the hand-back does.
        if (ctx_.done()) {
          ::raise(signal);
          return;
        }
        // The context ends before the signals are handed back: what ends
        // with it at once (a prompt giving the terminal back) is done
        // before a second signal can end the process.
        ctx_.cancel(signal == SIGINT   ? tui::ErrInterrupted
                    : signal == SIGHUP ? tui::ErrHangUp
                                       : tui::ErrTerminated);
        watch_.release();
      }) {}

}  // namespace tarvik::cli

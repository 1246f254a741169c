#include "cli/stop_signals.h"

#include <csignal>

#include "tui/program.h"

namespace tarvik::cli {

StopSignals::StopSignals(const base::Context& parent)
    : ctx_(base::Context::withCancel(parent)),
      watch_(base::signalsNotIgnored({SIGINT, SIGTERM, SIGHUP}), [this](int signal) {
        // Handed back first: once the context has ended, another signal
        // ends the process.
        watch_.release();
        ctx_.cancel(signal == SIGINT   ? tui::ErrInterrupted
                    : signal == SIGHUP ? tui::ErrHangUp
                                       : tui::ErrTerminated);
      }) {}

}  // namespace tarvik::cli

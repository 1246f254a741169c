#include "cli/stop_signals.h"

#include <csignal>

namespace tarvik::cli {

StopSignals::StopSignals(const base::Context& parent)
    : ctx_(base::Context::withCancel(parent)),
      watch_({SIGINT, SIGTERM}, [this] { ctx_.cancel(); }) {}

}  // namespace tarvik::cli

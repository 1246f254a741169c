#include "cli/stop_signals.h"

#include <csignal>
#include <vector>

#include "tui/program.h"

namespace tarvik::cli {
namespace {

// The interrupt, terminate and hang-up signals that the process does not
// ignore.
std::vector<int> stopSignalsHeard() {
  std::vector<int> out;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    out.push_back(signal);
  }
  return out;
}

}  // namespace

StopSignals::StopSignals(const base::Context& parent)
    : ctx_(base::Context::withCancel(parent)), watch_(stopSignalsHeard(), [this](int signal) {
        // Handed back first: once the context has ended, another signal
        // ends the process.
        watch_.release();
        ctx_.cancel(signal == SIGINT   ? tui::ErrInterrupted
                    : signal == SIGHUP ? tui::ErrHangUp
                                       : tui::ErrTerminated);
      }) {}

}  // namespace tarvik::cli

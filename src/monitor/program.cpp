#include "monitor/program.h"

#include <chrono>

#include "monitor/frame.h"
#include "monitor/update.h"

namespace tarvik::monitor {

namespace {
// Reads and VM checks honour the cancelled context well within this.
constexpr auto kCommandDrain = std::chrono::seconds(5);
}  // namespace

tui::Cmd MonitorProgram::init() {
  drawn_ = false;
  return monitor::init(model_).batch();
}
tui::Cmd MonitorProgram::update(const tui::Msg& msg) {
  if (!leavesModelAsItIs(model_, msg)) drawn_ = false;
  return monitor::update(model_, msg).batch();
}
std::string MonitorProgram::view() {
  if (!drawn_) {
    frame_ = monitor::view(model_);
    drawn_ = true;
  }
  return frame_;
}

base::Status runMonitorProgram(MonitorModel model, const tui::ProgramOptions& options) {
  auto tracker = std::make_shared<CommandTracker>();
  model.tracker = tracker;
  base::Status st;
  {
    MonitorProgram program(std::move(model));
    st = tui::runProgram(program, options);
  }
  tracker->waitIdle(kCommandDrain);
  // Asked to leave from outside: a quit (Ctrl-\ is a key here, so the
  // signal was sent) leaves as a terminate does.
  if (!st && (base::is(st.error(), tui::ErrTerminated) || base::is(st.error(), tui::ErrQuit)))
    return {};
  return st;
}

}  // namespace tarvik::monitor

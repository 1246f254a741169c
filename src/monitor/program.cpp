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
  same_body_ = false;
  return monitor::init(model_).batch();
}
tui::Cmd MonitorProgram::update(const tui::Msg& msg) {
  if (leavesModelAsItIs(model_, msg)) return monitor::update(model_, msg).batch();
  drawn_ = false;
  // A tick of the cycle starts a read and reads the lock: unless it finds
  // the lock changed, only the status word in the header is new.
  const bool locked = model_.locked;
  const bool locker_enabled = model_.locker_enabled;
  const std::string locker_hash = model_.locker_hash;
  tui::Cmd cmd = monitor::update(model_, msg).batch();
  same_body_ = same_body_ && msg.is<MonitorTickMsg>() && locked == model_.locked &&
               locker_enabled == model_.locker_enabled && locker_hash == model_.locker_hash;
  return cmd;
}
std::string MonitorProgram::view() {
  if (!drawn_) {
    auto reframed = same_body_ ? reframeHeader(model_, body_, frame_) : std::nullopt;
    frame_ = reframed ? std::move(*reframed) : monitor::view(model_, body_, same_body_);
    drawn_ = true;
    same_body_ = true;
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

// The monitor on the terminal runtime: the model run in the program loop on
// the alternate screen until a key handler quits.
#pragma once

#include "base/error.h"
#include "monitor/frame.h"
#include "monitor/model.h"
#include "tui/program.h"

namespace tarvik::monitor {

// The loop's model: init, update and view of the monitor over one
// MonitorModel. The frame is drawn again only after a message that may
// have changed the model (see leavesModelAsItIs), and a tick that only
// starts a read (the status word changes) draws the header and dock alone
// around the body drawn before.
class MonitorProgram final : public tui::Model {
 public:
  explicit MonitorProgram(MonitorModel model) : model_(std::move(model)) {}
  tui::Cmd init() override;
  tui::Cmd update(const tui::Msg& msg) override;
  std::string view() override;
  const MonitorModel& model() const { return model_; }

 private:
  MonitorModel model_;
  bool drawn_ = false;  // frame_ is the view of model_
  std::string frame_;
  KeptBody body_;
  // Since body_ was drawn the model changed only in the header and dock.
  bool same_body_ = false;
};

// Runs the model until it quits; a terminate signal ends it like a quit.
// Returns after the commands that use the model's service are gone (they
// are cancelled when the loop ends), at most a few seconds later.
[[nodiscard]] base::Status runMonitorProgram(MonitorModel model,
                                             const tui::ProgramOptions& options = {});

}  // namespace tarvik::monitor

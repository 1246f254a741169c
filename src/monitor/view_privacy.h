// alt+p inside the full-screen views that own the keyboard.
#pragma once

#include "monitor/model.h"

namespace tarvik::monitor {

// Flips privacy masking: "privacy: on" / "privacy: off".
void toggleViewPrivacy(MonitorModel& m);

}  // namespace tarvik::monitor

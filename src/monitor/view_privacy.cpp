/*
 * Flips the model's privacy flag, then reports the new state as status.
 */
#include "monitor/view_privacy.h"

namespace tarvik::monitor {

void toggleViewPrivacy(MonitorModel& m) {
  m.privacy_mode = !m.privacy_mode;
  setStatus(m, m.privacy_mode ? "privacy: on" : "privacy: off");
}

}  // namespace tarvik::monitor

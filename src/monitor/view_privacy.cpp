#include "monitor/view_privacy.h"

#include "monitor/pending_features.h"

namespace tarvik::monitor {

void toggleViewPrivacy(MonitorModel& m) {
  if (!privacyAvailable()) {
    setStatus(m, "privacy: not available in this build");
    return;
  }
  m.privacy_mode = !m.privacy_mode;
  setStatus(m, m.privacy_mode ? "privacy: on" : "privacy: off");
}

}  // namespace tarvik::monitor

/*
 * Small helpers on the monitor's model: its clock, its command token, the lock settings taken from
 * the registry, the status line and the saving of display settings. Texts are trimmed on the way
 * in, so later checks for empty see no stray blanks.
 */
#include "monitor/model.h"

#include <chrono>

#include "base/text.h"
#include "monitor/commands.h"

namespace tarvik::monitor {

base::Time modelNow(const MonitorModel& m) { return m.now ? m.now() : base::SystemClock().now(); }

std::shared_ptr<void> commandToken(const MonitorModel& m) {
  return m.tracker ? m.tracker->enter() : nullptr;
}

void applyLocker(MonitorModel& m, const cluster::Locker& locker) {
  m.locker_enabled = locker.enabled;
  m.locker_hash = std::string(base::trimSpace(locker.password_hash));
}

void setStatus(MonitorModel& m, std::string_view text) {
  m.status_msg = std::string(base::trimSpace(text));
}

base::Status saveTUISettings(const MonitorModel& m) {
  if (base::trimSpace(m.settings_path).empty()) return {};
  // The file takes whole milliseconds: an interval of 2 s is saved as 2000.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(m.interval).count();
  return saveTUISettings(m.settings_path, millis, m.page_size, m.history_range.label);
}

}  // namespace tarvik::monitor

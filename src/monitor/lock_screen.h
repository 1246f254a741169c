// The lock screen: shown in place of every other frame while the user's
// lock is engaged, it takes every key until the right password is entered.
#pragma once

#include <string>

#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

// ctrl+c quits, enter tries the password (UnlockLocker), backspace removes
// a character, typed or pasted text is added; nothing else.
[[nodiscard]] Cmds handleLockKey(MonitorModel& m, const tui::Key& key);
// Reads the lock from the registry and shows the lock screen when it is
// engaged; true when the lock screen is (now) shown. The lock record is
// taken afresh (the store reads the file again only when it changed), so a
// lock set, enabled or engaged by another process is seen at the next call;
// while the lock is enabled a failed check shows the lock screen too.
[[nodiscard]] bool lockEngaged(MonitorModel& m);
// The "Locker" box, the password shown as one "*" per character.
[[nodiscard]] std::string renderLockedView(const MonitorModel& m, int w);

}  // namespace tarvik::monitor

/*
 * Shows the lock screen, takes its keys and draws it, all through the lock fields of the model.
 * lockEngaged reads the registry and may raise the screen; while it is up, handleLockKey edits the
 * typed password and hands it to unlock, which alone lowers it.
 */
#include "monitor/lock_screen.h"

#include "base/text.h"
#include "cluster/service.h"
#include "monitor/update.h"
#include "tui/layout.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

void unlock(MonitorModel& m) {
  // With no password hash on record there is nothing to check against, so enter opens the screen
  // whatever was typed.
  if (base::trimSpace(m.locker_hash).empty()) {
    m.locked = false;
    m.lock_err.clear();
    return;
  }
  auto st = m.svc ? m.svc->UnlockLocker(m.lock_input) : base::Status(base::fail("no registry"));
  // Every failure, a missing service included, shows the same message and empties the input, so
  // the next attempt starts afresh.
  if (!st) {
    m.lock_input.clear();
    m.lock_err = "invalid password";
    return;
  }
  m.lock_input.clear();
  m.lock_err.clear();
  m.locked = false;
  setStatus(m, "unlocked");
}

void showLockScreen(MonitorModel& m, std::string err) {
  m.locked = true;
  m.lock_input.clear();
  m.lock_err = std::move(err);
}

}  // namespace

bool lockEngaged(MonitorModel& m) {
  if (m.locked) return true;
  if (m.svc != nullptr) {
    // A failed read keeps the lock settings taken earlier.
    if (auto locker = m.svc->GetLocker()) applyLocker(m, *locker);
  }
  if (!m.locker_enabled) return false;
  auto state =
      m.svc ? m.svc->IsLocked() : base::Result<cluster::LockerStatus>(cluster::LockerStatus{});
  if (!state) {
    showLockScreen(m, "locker check failed: " + state.error().message());
  } else if (state->locked) {
    showLockScreen(m, "session locked: enter password");
  }
  return m.locked;
}

Cmds handleLockKey(MonitorModel& m, const tui::Key& key) {
  const std::string k = key.name();
  if (k == "ctrl+c") return {std::string(kCmdQuit), tui::quit()};
  if (k == "enter") {
    unlock(m);
  } else if (k == "backspace") {
    while (!m.lock_input.empty()) {
      const auto c = static_cast<unsigned char>(m.lock_input.back());
      m.lock_input.pop_back();
      // Stops after a UTF-8 lead byte: for "é" (C3 A9) it removes A9, goes on, removes C3 and
      // ends.
      if ((c & 0xC0) != 0x80) break;
    }
  } else if (key.kind == tui::KeyKind::Runes && !key.alt) {
    m.lock_input += key.runes;
  }
  return {};
}

std::string renderLockedView(const MonitorModel& m, int w) {
  std::string body =
      "Session locked.\n\nEnter locker password and press Enter.\nPress Ctrl+C to "
      "quit.\n\nPassword: ";
  for (unsigned char c : m.lock_input) {
    if ((c & 0xC0) != 0x80) body += '*';  // one per character, not per byte
  }
  if (!base::trimSpace(m.lock_err).empty()) body += "\nError: " + m.lock_err;
  return tui::renderPanelStyled("Locker", body, std::max(w, 68), tui::packageStyles().panel);
}

}  // namespace tarvik::monitor

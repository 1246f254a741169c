/*
 * Drives the settings view: keys move a cursor over the rows or step the selected one, and the
 * rows are drawn from the model. A step goes from handleSettingsKey through adjustSetting to the
 * row's own function, which changes the model and leaves its outcome in the status line. The
 * locker is switched through the service at once. The Telegram switch runs as a command instead,
 * and the model's Telegram settings change only when its message reaches onTelegramSync.
 */
#include "monitor/settings_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "cli/bot_daemon.h"
#include "cli/telegram_ids.h"
#include "cluster/service.h"
#include "monitor/frame.h"
#include "monitor/update.h"
#include "monitor/views.h"

namespace tarvik::monitor {

namespace {

constexpr auto kBotPoll = std::chrono::seconds(2);

// The values are cursor positions, compared with settings_cursor and counted by kSettingsRows. A
// new row needs that count raised and a case in both settingsRowText and adjustSetting.
enum Row : int {
  kRowRefresh = 0,
  kRowPageSize = 1,
  kRowHistory = 2,
  kRowTelegram = 3,
  kRowLocker = 4,
  kRowPassword = 5,
};

bool hasLockerHash(const MonitorModel& m) { return !base::trimSpace(m.locker_hash).empty(); }

// Step 7 of every row that keeps its value in the settings file.
void save(MonitorModel& m) {
  // A failed save replaces the status the step has just set, so callers set their own message
  // first and save last.
  if (auto st = saveTUISettings(m); !st) {
    setStatus(m, "save settings failed: " + st.error().message());
  }
}

// The interval need not be a preset: it is matched to the nearest one and the step is taken from
// there. From 4s the nearest is 5s, so a step right gives 10s and a step left 2s. At either end
// the clamp keeps the last preset.
void stepRefresh(MonitorModel& m, int delta) {
  const int last = static_cast<int>(kRefreshPresets.size()) - 1;
  const int at = static_cast<int>(closestDurationIndex(m.interval, kRefreshPresets));
  m.interval = kRefreshPresets[static_cast<std::size_t>(std::clamp(at + delta, 0, last))];
  setStatus(m, "refresh interval: " + base::formatDuration(m.interval));
  save(m);
}

void stepPageSize(MonitorModel& m, int delta) {
  m.page_size = std::clamp(m.page_size + delta, kMinPageSize, kMaxPageSize);
  // A new size changes how many pages there are, so the navigation is clamped after the size is
  // set.
  clampNetworkNav(m);
  setStatus(m, fmt::format("network page size: {}", m.page_size));
  save(m);
}

Cmds stepHistoryRange(MonitorModel& m, int delta) {
  const int last = static_cast<int>(kHistoryRangeLabels.size()) - 1;
  // A label that is not in the list counts as the first one, so a step right from it gives "24h"
  // and a step left "1h".
  int at = 0;
  const std::string current = base::toLower(m.history_range.label);
  for (int i = 0; i <= last; ++i) {
    if (kHistoryRangeLabels[static_cast<std::size_t>(i)] == current) {
      at = i;
      break;
    }
  }
  const std::string_view label =
      kHistoryRangeLabels[static_cast<std::size_t>(std::clamp(at + delta, 0, last))];
  // Parsing again also fixes a new lower bound from the current time, even when the step was
  // clamped and the label stays the same.
  auto range = parseHistoryRange(label, m.now());
  if (!range) return {};  // every label of the list parses
  m.history_range = std::move(*range);
  // The old page and cursor belong to the previous range's list, so the view starts again at the
  // top.
  m.page = 1;
  m.cursor = 0;
  setStatus(m, "history range: " + m.history_range.label);
  (void)saveTUISettings(m);  // this row reports no save error
  return m.has_cluster ? loadHistoryCmd(m) : Cmds{};
}

Cmds stepTelegram(MonitorModel& m, int delta) {
  if (m.telegram_syncing) {
    setStatus(m, "telegram update in progress");
    return {};
  }
  if (base::trimSpace(m.telegram.token).empty() || m.telegram.allowed_user_ids.empty()) {
    setStatus(m, "telegram is not configured; use `bot telegram set --token ... --allow ...`");
    return {};
  }
  // Right means on and left means off, so this is no toggle: repeating the same direction does
  // nothing.
  const bool wanted = delta > 0;
  if (wanted == m.telegram.enabled) return {};
  // Blocks another change until onTelegramSync clears it. m.telegram.enabled keeps its old value
  // meanwhile, so the row does not show a result that is not yet known.
  m.telegram_syncing = true;
  setStatus(m, "telegram bot: applying setting...");
  return syncTelegramSettingCmd(m, wanted);
}

Cmds stepLocker(MonitorModel& m, int delta) {
  if (!hasLockerHash(m)) {
    setStatus(m, "set locker password first (row 'Locker password')");
    return {};
  }
  const bool wanted = delta > 0;
  if (wanted == m.locker_enabled) return {};
  // Without a service the step ends in the error branch below, so the later use of m.svc is
  // reached only when it is not null.
  auto locker = m.svc ? m.svc->SetLockerEnabled(wanted)
                      : base::Result<cluster::Locker>(base::fail("no registry"));
  if (!locker) {
    setStatus(m, "locker update failed: " + locker.error().message());
    return {};
  }
  // Taken before applyLocker overwrites the flag; lockCheckCycle needs the old value to see a
  // change from off to on.
  const bool was_enabled = m.locker_enabled;
  applyLocker(m, *locker);
  // Switching the lock off must also drop the lock state and any half-typed input, or the screen
  // could stay locked with the lock disabled.
  if (!m.locker_enabled) {
    m.locked = false;
    m.lock_input.clear();
    m.lock_err.clear();
    (void)m.svc->LockNow();  // ends the session; the lock is off anyway
  }
  setStatus(m, m.locker_enabled ? "tui locker: enabled" : "tui locker: disabled");
  save(m);
  return lockCheckCycle(m, was_enabled);
}

// Only switches the input mode; the password itself comes with later keys. Both buffers are
// emptied so that nothing from an earlier attempt carries over.
void startPasswordEntry(MonitorModel& m) {
  m.input_mode = InputMode::lock_password;
  m.input_buf.clear();
  m.locker_pending.clear();
  setStatus(m, "locker: enter new password and press Enter");
}

}  // namespace

std::size_t closestDurationIndex(base::Duration d, std::span<const base::Duration> presets) {
  std::size_t best = 0;
  // Subtracts the smaller from the larger, so the distance is never negative.
  auto distance = [d](base::Duration p) { return p > d ? p - d : d - p; };
  for (std::size_t i = 1; i < presets.size(); ++i) {
    // The strict comparison keeps the earlier preset on a tie: 15s lies 5s from both 10s and 20s,
    // and 10s wins.
    if (distance(presets[i]) < distance(presets[best])) best = i;
  }
  return best;
}

std::string lockerStatusSummary(const MonitorModel& m) {
  // The hash is tested first, so an enabled flag without a password still reads as not configured.
  if (!hasLockerHash(m)) return "not configured";
  return m.locker_enabled ? "enabled (re-lock every 6h)" : "disabled";
}

std::string settingsRowText(const MonitorModel& m, int row) {
  switch (row) {
    case kRowRefresh:
      return "Refresh interval: " + base::formatDuration(m.interval);
    case kRowPageSize:
      return fmt::format("Network page size: {}", m.page_size);
    case kRowHistory:
      return "History range: " + m.history_range.label;
    case kRowTelegram:
      return "Telegram bot: " + telegramStatusSummary(m.telegram);
    case kRowLocker:
      return "TUI locker: " + lockerStatusSummary(m);
    case kRowPassword:
      return std::string("Locker password: ") +
             (hasLockerHash(m) ? "set (Enter to replace)" : "not set (Enter to set)");
    default:
      return "";
  }
}

Cmds handleSettingsKey(MonitorModel& m, const tui::Key& key) {
  const std::string k = key.name();
  if (k == "up" || k == "k") {
    // The cursor wraps: up from row 0 goes to row 5, and down from row 5 to row 0. The range
    // comparisons also bring a cursor outside the rows back in.
    m.settings_cursor = m.settings_cursor <= 0 ? kSettingsRows - 1 : m.settings_cursor - 1;
  } else if (k == "down" || k == "j") {
    m.settings_cursor = m.settings_cursor >= kSettingsRows - 1 ? 0 : m.settings_cursor + 1;
  } else if (k == "left" || k == "h" || k == "-" || k == "_") {
    return adjustSetting(m, -1);
  } else if (k == "right" || k == "l" || k == "+" || k == "=") {
    return adjustSetting(m, +1);
  } else if (k == "enter") {
    // Enter acts on the password row alone; the other rows change by steps.
    if (m.settings_cursor == kRowPassword) startPasswordEntry(m);
  } else if (k == "o") {
    m.view = View::overview;
  } else if (k == "n") {
    m.view = View::network;
  }
  return {};
}

Cmds adjustSetting(MonitorModel& m, int delta) {
  if (delta == 0) return {};
  // Any size of delta counts as one step, so the row functions can rely on -1 or +1.
  delta = delta > 0 ? 1 : -1;
  switch (m.settings_cursor) {
    case kRowRefresh:
      stepRefresh(m, delta);
      return {};
    case kRowPageSize:
      stepPageSize(m, delta);
      return {};
    case kRowHistory:
      return stepHistoryRange(m, delta);
    case kRowTelegram:
      return stepTelegram(m, delta);
    case kRowLocker:
      return stepLocker(m, delta);
    case kRowPassword:
      setStatus(m, "press Enter to set locker password");
      save(m);
      return {};
    default:
      return {};
  }
}

std::string renderSettingsDashboard(const MonitorModel& m, int w) {
  std::string body =
      "Use up/down to select setting, left/right (+/-) to change.\n"
      "These settings are persisted to local config.\n\n";
  for (int row = 0; row < kSettingsRows; ++row) {
    body += fmt::format("{} {}\n", row == m.settings_cursor ? ">" : " ", settingsRowText(m, row));
  }
  body +=
      "\nHints:\n"
      "- press `tab` to cycle Overview -> Clusters -> Network -> Settings\n"
      "- press `o` for Overview, `c` for Clusters, `n` for Network, `t` for Console\n"
      "- select 'Locker password' and press Enter to set/replace password\n"
      "- configure Telegram credentials in console:\n"
      "  bot telegram set --token <token> --allow <telegram_id> --allow <telegram_id>";
  const SplitWidths split = splitWidths(w);
  return panelWithActivity(m, "Settings", body, split, w, mainViewportHeight(m, w));
}

// The command runs later, so it takes copies of the token and options and does not touch the
// model. The service is held as a plain pointer and must outlive the command.
Cmds syncTelegramSettingCmd(const MonitorModel& m, bool enabled) {
  if (m.svc == nullptr) return {};
  cluster::Service* svc = m.svc;
  cli::BotDaemonOptions options{.executable = m.bot_worker_executable};
  auto hold = commandToken(m);
  return {std::string(kCmdTelegramSync),
          tui::Cmd([svc, enabled, token = m.telegram.token, options = std::move(options),
                    hold = std::move(hold)](const base::Context&) -> tui::Msg {
            TelegramSyncMsg msg;
            // A worker that would refuse to start leaves the setting off.
            if (enabled) {
              if (auto check = cli::checkTelegramBotStart(token); !check) {
                // Returning here leaves `updated` empty and the registry untouched, so
                // onTelegramSync keeps the model's settings as they were.
                msg.err = check.error();
                return msg;
              }
            }
            auto changed = cli::syncTelegramBotDaemon(
                svc, svc->ConfigPath(), [&] { return svc->SetTelegramEnabled(enabled); }, kBotPoll,
                options);
            // Passed on before the status is looked at, because both can be present: the setting
            // was stored but the worker failed. The row then shows the stored value and the status
            // line the error.
            msg.updated = std::move(changed.stored);
            if (!changed.status) msg.err = changed.status.error();
            return msg;
          })};
}

Cmds onTelegramSync(MonitorModel& m, const TelegramSyncMsg& msg) {
  m.telegram_syncing = false;
  // The row shows what the registry holds, also when only the worker failed.
  if (msg.updated) m.telegram = *msg.updated;
  if (msg.err) {
    setStatus(m, "telegram update failed: " + msg.err->message());
  } else {
    setStatus(m, m.telegram.enabled ? "telegram bot: enabled" : "telegram bot: disabled");
  }
  return {};
}

Cmds lockCheckCycle(MonitorModel& m, bool was_enabled) {
  // A tick is armed only when the lock has just gone from off to on and no cluster is active; in
  // the other cases no command is returned.
  if (m.has_cluster || was_enabled || !m.locker_enabled) return {};
  return nextTickCmd(m);
}

}  // namespace tarvik::monitor

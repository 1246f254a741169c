// The settings view: six rows changed one step at a time. Refresh
// interval, network page size and history range belong to the monitor and
// go to its settings file; the Telegram bot, the user's lock and the lock
// password act on the registry.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cluster/model.h"
#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

inline constexpr std::string_view kCmdTelegramSync = "telegramSync";
inline constexpr int kSettingsRows = 6;
inline constexpr int kMinPageSize = 5;
inline constexpr int kMaxPageSize = 50;

// The refresh presets, shortest first.
inline constexpr std::array<base::Duration, 9> kRefreshPresets = {
    std::chrono::milliseconds(500), std::chrono::seconds(1),  std::chrono::seconds(2),
    std::chrono::seconds(5),        std::chrono::seconds(10), std::chrono::seconds(20),
    std::chrono::seconds(30),       std::chrono::minutes(1),  std::chrono::minutes(2)};
inline constexpr std::array<std::string_view, 5> kHistoryRangeLabels = {"1h", "24h", "7d", "30d",
                                                                        "all"};

// The end of a Telegram change: `updated` holds the settings as stored
// (absent when storing failed); `err` the store's or the worker's error.
struct TelegramSyncMsg {
  std::optional<cluster::Telegram> updated;
  std::optional<base::Error> err;
};

// The index of the preset nearest to `d`; on a tie the shorter one.
// `presets` is sorted ascending and not empty.
[[nodiscard]] std::size_t closestDurationIndex(base::Duration d,
                                               std::span<const base::Duration> presets);

// "enabled (re-lock every 6h)", "disabled", or "not configured" without a
// password hash.
[[nodiscard]] std::string lockerStatusSummary(const MonitorModel& m);
// The label and value of one row ("Refresh interval: 2s").
[[nodiscard]] std::string settingsRowText(const MonitorModel& m, int row);

// Keys of the settings view, after the global keys.
[[nodiscard]] Cmds handleSettingsKey(MonitorModel& m, const tui::Key& key);
// One step of the selected row; delta -1 or +1 (0 changes nothing).
[[nodiscard]] Cmds adjustSetting(MonitorModel& m, int delta);
[[nodiscard]] std::string renderSettingsDashboard(const MonitorModel& m, int w);

// Switches the stored settings on or off through the service (as they are
// in the registry then, not as the model last read them), then starts or
// stops the bot worker (poll 2 s); yields one TelegramSyncMsg.
[[nodiscard]] Cmds syncTelegramSettingCmd(const MonitorModel& m, bool enabled);
[[nodiscard]] Cmds onTelegramSync(MonitorModel& m, const TelegramSyncMsg& msg);

// After the lock became enabled without an active node: the cycle, which
// then only reads the lock, is armed again from now.
[[nodiscard]] Cmds lockCheckCycle(MonitorModel& m, bool was_enabled);

}  // namespace tarvik::monitor

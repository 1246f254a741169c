/*
 * Drives the monitor's settings view, calling adjustSetting for steps on a row and update for
 * keys, ticks and command results. Rows 0 to 5 are refresh interval, page size, history range,
 * telegram bot, locker and locker password. Changes show up in the model and its status line, and
 * depending on the row also in the settings file or the service's registry, so tests read those
 * back. Work that cannot finish inside the key press is returned as a named command, whose message
 * must go through update before the model shows its result.
 */
#include "monitor/settings_view.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "base/fs.h"
#include "base/process.h"
#include "cli/bot_daemon.h"
#include "monitor/frame.h"
#include "monitor/monitor_fixture.h"
#include "monitor/update.h"
#include "monitor/views.h"
#include "tui/measure.h"

namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class SettingsViewTest : public MonitorTest {
 protected:
  // A test that stops at a failed assertion may leave its worker running, so workers started for
  // this test's config path are killed here.
  ~SettingsViewTest() override {
    for (pid_t p : cli::discoverTelegramBotPIDs(service_.ConfigPath())) ::kill(p, SIGKILL);
    // WNOHANG collects children that have already exited without waiting for others; the loop ends
    // at 0 (none ready) or -1 (no children left).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  Cmds press(MonitorModel& m, std::string_view name) {
    return update(m, tui::KeyMsg{keyNamed(name)});
  }
  // A model on the settings view with `row` selected.
  MonitorModel onRow(int row, bool with_node = true) {
    auto m = model(with_node);
    m.view = View::settings;
    m.settings_cursor = row;
    return m;
  }
  // A missing file loads as zeros instead of failing, so tests that expect no write check that the
  // file does not exist.
  static TuiSettings file(const MonitorModel& m) {
    return loadTUISettings(m.settings_path).value();
  }
  // A settings path that cannot be written (its directory is a file).
  std::string unwritable() {
    // A regular file in the directory's place makes the save fail even for root, whom a read-only
    // mode would not stop.
    std::ofstream(tmp_.file("blocker")) << "x";
    return tmp_.file("blocker/tui_settings.json");
  }
  // Runs the one command of that name and hands its message to update.
  Cmds runAndDeliver(MonitorModel& m, const Cmds& cmds, std::string_view name) {
    // The command runs on the calling thread, so its effects are complete when this returns. A
    // missing command is recorded as a failure and returns early, before at(0) could be reached on
    // an empty list.
    auto cmd = cmds.get(name);
    EXPECT_FALSE(cmd.empty()) << name;
    if (cmd.empty()) return {};
    return update(m, cmd.functions().at(0)(base::Context::background()));
  }
};

// 750ms is 250ms away from both 500ms and 1s and goes to index 0, while 751ms goes to index 1.
// Values beyond the ends take the end presets: 0ms gives 0 and 1h gives 8.
TEST(ClosestDurationIndex, NearestPresetAndTiesGoToTheShorter) {
  const struct {
    base::Duration d;
    std::size_t want;
  } cases[] = {
      {0ms, 0},    {100ms, 0}, {500ms, 0},  {750ms, 0}, {751ms, 1},  {1s, 1},
      {1500ms, 1}, {3s, 2},    {3500ms, 2}, {4s, 3},    {7500ms, 3}, {15s, 4},
      {25s, 5},    {45s, 6},   {90s, 7},    {2min, 8},  {1h, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closestDurationIndex(c.d, kRefreshPresets), c.want) << base::formatDuration(c.d);
  }
}

// An interval between presets is first matched to the nearest one and then moved. 750ms counts as
// 500ms, so right gives 1s and left stays at 500ms; 3s counts as 2s, so it goes to 5s or 1s.
TEST_F(SettingsViewTest, RefreshRowMovesBetweenPresetsAndSaves) {
  const struct {
    base::Duration from;
    int delta;
    base::Duration want;
    const char* status;
  } cases[] = {
      {750ms, +1, 1s, "refresh interval: 1s"},    {750ms, -1, 500ms, "refresh interval: 500ms"},
      {2min, +1, 2min, "refresh interval: 2m0s"}, {3s, -1, 1s, "refresh interval: 1s"},
      {3s, +1, 5s, "refresh interval: 5s"},       {1min, -1, 30s, "refresh interval: 30s"},
  };
  for (const auto& c : cases) {
    auto m = onRow(0);
    m.interval = c.from;
    EXPECT_TRUE(adjustSetting(m, c.delta).empty());
    EXPECT_EQ(m.interval, c.want) << base::formatDuration(c.from);
    EXPECT_EQ(m.status_msg, c.status);
    EXPECT_EQ(file(m).refresh_millis,
              std::chrono::duration_cast<std::chrono::milliseconds>(c.want).count());
  }
  // A delta of 0 must leave both the interval and the status line alone.
  auto m = onRow(0);
  const auto before = m.interval;
  EXPECT_TRUE(adjustSetting(m, 0).empty());
  EXPECT_EQ(m.interval, before);
  EXPECT_EQ(m.status_msg, "");
}

TEST_F(SettingsViewTest, PageSizeRowStaysWithinFiveToFifty) {
  const struct {
    int from, delta, want;
  } cases[] = {{8, +1, 9}, {8, -1, 7}, {50, +1, 50}, {5, -1, 5}, {49, +1, 50}};
  // At a limit the size stays put, yet the status is still written: 50 with +1 reports "network
  // page size: 50".
  for (const auto& c : cases) {
    auto m = onRow(1);
    m.page_size = c.from;
    m.page = 4;
    (void)adjustSetting(m, c.delta);
    EXPECT_EQ(m.page_size, c.want);
    EXPECT_EQ(m.status_msg, "network page size: " + std::to_string(c.want));
    EXPECT_EQ(file(m).page_size, c.want);
    EXPECT_EQ(m.page, 1);  // kept within the (empty) table
  }
}

TEST_F(SettingsViewTest, HistoryRowLoadsTheRangeAndReportsNoSaveError) {
  const struct {
    const char* from;
    int delta;
    const char* want;
  } cases[] = {{"30d", +1, "all"}, {"all", +1, "all"}, {"1h", -1, "1h"},
               {"24h", +1, "7d"},  {"7d", -1, "24h"},  {"bogus", +1, "24h"}};
  // The ends do not wrap, and an unknown label counts as the first range, so "bogus" with +1 gives
  // "24h".
  for (const auto& c : cases) {
    auto m = onRow(2);
    m.history_range.label = c.from;
    m.page = 3;
    m.cursor = 2;
    auto cmds = adjustSetting(m, c.delta);
    // The load is requested even when the label did not change, as with "all" and +1.
    EXPECT_EQ(cmds.names(), (Names{"loadHistory"})) << c.from;
    EXPECT_EQ(m.history_range.label, c.want);
    EXPECT_EQ(m.history_range.all, std::string_view(c.want) == "all");
    // Page and cursor go back to the start because they pointed into the rows of the range shown
    // before.
    EXPECT_EQ(m.page, 1);
    EXPECT_EQ(m.cursor, 0);
    EXPECT_EQ(m.status_msg, std::string("history range: ") + c.want);
    EXPECT_EQ(file(m).history_range, c.want);
  }
  auto m = onRow(2);
  m.history_range.label = "30d";
  // On this row a failed save stays silent: the status keeps the new range, unlike the rows
  // checked in the next test.
  m.settings_path = unwritable();
  (void)adjustSetting(m, +1);
  EXPECT_EQ(m.status_msg, "history range: all");
  // The load's result shows its count and the label.
  auto cmds = adjustSetting(m, -1);
  (void)runAndDeliver(m, cmds, "loadHistory");
  // Stepping left from "all" gives "30d", and the load's message then replaces the status set by
  // the step.
  EXPECT_EQ(m.status_msg, "history loaded: 0 snapshots (30d)");
}

// Row 5 has no value to step, but adjusting it still saves the settings, so it reports a failed
// save like rows 0 and 1.
TEST_F(SettingsViewTest, SaveFailuresAreReportedOnTheRowsThatSave) {
  for (int row : {0, 1, 5}) {
    auto m = onRow(row);
    m.settings_path = unwritable();
    (void)adjustSetting(m, +1);
    EXPECT_TRUE(m.status_msg.starts_with("save settings failed: ")) << row << ": " << m.status_msg;
  }
  auto m = onRow(5);
  (void)adjustSetting(m, -1);
  EXPECT_EQ(m.status_msg, "press Enter to set locker password");
  EXPECT_TRUE(base::fs::exists(m.settings_path));
}

// A token of spaces counts as missing, and so does an empty user list. Asking for the state the
// bot is already in does nothing, and a second change is refused while one is under way. The
// command is only looked for, not run, so no worker starts here.
TEST_F(SettingsViewTest, TelegramRowRefusesWithoutSettingsAndWhileOneRuns) {
  const struct {
    const char* token;
    std::vector<std::int64_t> users;
    bool enabled, syncing;
    int delta;
    const char* status;  // nullptr: nothing happens
    bool starts;
  } cases[] = {
      {"",
       {42},
       false,
       false,
       +1,
       "telegram is not configured; use `bot telegram set --token ... --allow ...`",
       false},
      {"  ",
       {42},
       false,
       false,
       +1,
       "telegram is not configured; use `bot telegram set --token ... --allow ...`",
       false},
      {"1:tok",
       {},
       false,
       false,
       +1,
       "telegram is not configured; use `bot telegram set --token ... --allow ...`",
       false},
      {"1:tok", {42}, false, true, +1, "telegram update in progress", false},
      {"1:tok", {42}, true, false, +1, nullptr, false},
      {"1:tok", {42}, false, false, -1, nullptr, false},
      {"1:tok", {42}, false, false, +1, "telegram bot: applying setting...", true},
      {"1:tok", {42}, true, false, -1, "telegram bot: applying setting...", true},
  };
  for (const auto& c : cases) {
    auto m = onRow(3);
    m.telegram = {.enabled = c.enabled, .token = c.token, .allowed_user_ids = c.users};
    m.telegram_syncing = c.syncing;
    auto cmds = adjustSetting(m, c.delta);
    EXPECT_EQ(cmds.has(kCmdTelegramSync), c.starts) << c.token << " " << c.delta;
    EXPECT_EQ(m.status_msg, c.status ? c.status : "");
    // The flag is raised as soon as the command is handed out, which is what makes a further press
    // refuse until the result arrives.
    EXPECT_EQ(m.telegram_syncing, c.syncing || c.starts);
    EXPECT_FALSE(base::fs::exists(m.settings_path));  // this row never writes the file
  }
}

// The message carries the settings and the error separately. In the last case the switch was
// stored but the daemon did not start, so the model must take the stored settings and still report
// the failure. Without settings, the model keeps its old copy.
TEST_F(SettingsViewTest, TelegramResultTakesWhatTheRegistryHolds) {
  const cluster::Telegram before{.enabled = false, .token = "1:tok", .allowed_user_ids = {42}};
  cluster::Telegram stored = before;
  stored.enabled = true;
  const struct {
    std::optional<cluster::Telegram> updated;
    std::optional<base::Error> err;
    cluster::Telegram want;
    const char* status;
  } cases[] = {
      {stored, std::nullopt, stored, "telegram bot: enabled"},
      {before, std::nullopt, before, "telegram bot: disabled"},
      {std::nullopt, base::Error("disk full"), before, "telegram update failed: disk full"},
      {stored, base::Error("start telegram bot daemon: boom"), stored,
       "telegram update failed: start telegram bot daemon: boom"},
  };
  for (const auto& c : cases) {
    auto m = onRow(3);
    m.telegram = before;
    m.telegram_syncing = true;
    EXPECT_TRUE(update(m, TelegramSyncMsg{c.updated, c.err}).empty());
    // The flag has to drop after a failure too, or the row would go on answering "telegram update
    // in progress".
    EXPECT_FALSE(m.telegram_syncing);
    EXPECT_EQ(m.telegram, c.want);
    EXPECT_EQ(m.status_msg, c.status);
  }
}

// Right stores the settings and starts the worker (its pid file), left
// stops it; the stand-in worker takes the program's place.
TEST_F(SettingsViewTest, TelegramRowStartsAndStopsTheWorker) {
  auto m = onRow(3);  // seeds the registry
  auto stored =
      service_.SetTelegram({.enabled = false, .token = "1:tok", .allowed_user_ids = {42}});
  ASSERT_TRUE(stored);
  // The model was built before the settings were stored, so its copy is brought up to date by
  // hand; without a token and users the row would refuse.
  m.telegram = *stored;
  m.bot_worker_executable = std::string(TARVIK_BINARY_DIR) + "/tests/fake-bin/tarvik";
  const std::string pid_file = cli::telegramBotPaths(&service_).pid_file;

  (void)runAndDeliver(m, adjustSetting(m, +1), kCmdTelegramSync);
  EXPECT_EQ(m.status_msg, "telegram bot: enabled");
  EXPECT_TRUE(m.telegram.enabled);
  EXPECT_TRUE(service_.GetTelegram().value().enabled);
  auto pid = cli::readTelegramBotPID(pid_file);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_TRUE(pid->running);
  // Comparing with a list of one shows that exactly one worker runs and that it is the one named
  // in the pid file.
  EXPECT_EQ(cli::discoverTelegramBotPIDs(service_.ConfigPath()), std::vector<pid_t>{pid->pid});

  (void)runAndDeliver(m, adjustSetting(m, -1), kCmdTelegramSync);
  EXPECT_EQ(m.status_msg, "telegram bot: disabled");
  EXPECT_FALSE(service_.GetTelegram().value().enabled);
  EXPECT_FALSE(base::fs::exists(pid_file));
  EXPECT_FALSE(base::fs::exists(m.settings_path));
}

// The switch changes the settings as stored when it runs: a token and users
// stored since the view read its copy (by `bot telegram set`) stay.
TEST_F(SettingsViewTest, TelegramRowKeepsSettingsStoredSinceTheViewReadThem) {
  auto m = onRow(3);  // seeds the registry
  m.telegram = {.enabled = true, .token = "1:old", .allowed_user_ids = {42}};
  auto fresh = service_.SetTelegram({.enabled = true, .token = "2:new", .allowed_user_ids = {7}});
  ASSERT_TRUE(fresh);

  (void)runAndDeliver(m, adjustSetting(m, -1), kCmdTelegramSync);
  EXPECT_EQ(m.status_msg, "telegram bot: disabled");
  // Only enabled may differ from the newer settings. Writing back the view's copy would restore
  // token "1:old" and user 42 over "2:new" and 7.
  cluster::Telegram want = *fresh;
  want.enabled = false;
  EXPECT_EQ(service_.GetTelegram().value(), want);
  EXPECT_EQ(m.telegram, want);
}

TEST_F(SettingsViewTest, LockerRowSwitchesTheLockAndSavesOnlyOnSuccess) {
  auto m = onRow(4);
  (void)adjustSetting(m, +1);
  // Without a password hash the lock cannot be switched on, and the refusal leaves the settings
  // file unwritten.
  EXPECT_EQ(m.status_msg, "set locker password first (row 'Locker password')");
  EXPECT_FALSE(base::fs::exists(m.settings_path));

  auto locker = service_.SetLockerPassword("s3cret");
  ASSERT_TRUE(locker);
  // The password was set through the service, not the view, so the model's copy of the lock state
  // is filled in by hand.
  m.locker_hash = locker->password_hash;
  m.locker_enabled = true;
  m.status_msg.clear();
  (void)adjustSetting(m, +1);  // already on: nothing
  EXPECT_EQ(m.status_msg, "");
  EXPECT_FALSE(base::fs::exists(m.settings_path));

  // Leftovers of an earlier lock screen, which switching the lock off must clear.
  m.lock_input = "typed";
  m.lock_err = "old";
  (void)adjustSetting(m, -1);
  EXPECT_EQ(m.status_msg, "tui locker: disabled");
  EXPECT_FALSE(m.locker_enabled);
  EXPECT_FALSE(m.locked);
  EXPECT_EQ(m.lock_input, "");
  EXPECT_EQ(m.lock_err, "");
  EXPECT_FALSE(service_.GetLocker().value().enabled);
  EXPECT_TRUE(base::fs::exists(m.settings_path));

  // On again: no session is issued, so the next tick shows the lock screen.
  (void)adjustSetting(m, +1);
  EXPECT_EQ(m.status_msg, "tui locker: enabled");
  EXPECT_TRUE(m.locker_enabled);
  EXPECT_TRUE(service_.GetLocker().value().enabled);
  (void)update(m, MonitorTickMsg{m.tick_seq});
  EXPECT_TRUE(m.locked);
  EXPECT_EQ(m.lock_err, "session locked: enter password");
}

TEST_F(SettingsViewTest, WithoutANodeEnablingTheLockArmsTheLockCheck) {
  auto m = onRow(4, false);  // seeds the registry
  ASSERT_TRUE(service_.SetLockerPassword("s3cret"));
  // The lock is switched off again so that the step to the right has something to change.
  ASSERT_TRUE(service_.SetLockerEnabled(false));
  m.locker_hash = service_.GetLocker().value().password_hash;
  // With no node the step has to return a tick command itself, since the lock is checked when a
  // tick arrives.
  EXPECT_EQ(adjustSetting(m, +1).names(), (Names{"tick"}));

  // The password entry enables the lock too.
  auto none = onRow(5, false);
  ASSERT_FALSE(none.locker_enabled);
  EXPECT_TRUE(press(none, "enter").empty());
  // The password is typed twice, "abcd" and Enter each time. Nothing is returned until the second
  // Enter, which stores it and enables the lock.
  for (const char* k : {"a", "b", "c", "d", "enter", "a", "b", "c", "d"})
    EXPECT_TRUE(press(none, k).empty());
  EXPECT_EQ(press(none, "enter").names(), (Names{"tick"}));
  EXPECT_EQ(none.status_msg, "locker password set and enabled");
}

TEST_F(SettingsViewTest, KeysMoveAndStartThePasswordEntry) {
  auto m = onRow(0);
  const struct {
    const char* key;
    // The cursor wraps at both ends: up from row 0 goes to 5 and down from row 5 goes to 0.
    int row;
  } moves[] = {{"up", 5}, {"k", 4}, {"down", 5}, {"j", 0}, {"down", 1}, {"up", 0}};
  for (const auto& mv : moves) {
    (void)press(m, mv.key);
    EXPECT_EQ(m.settings_cursor, mv.row) << mv.key;
  }
  for (const char* k : {"right", "l", "+", "="}) {
    // The interval is reset for each key, so each one is checked on the same step, from 2s to 5s,
    // rather than on the result of the key before.
    m.interval = 2s;
    (void)press(m, k);
    EXPECT_EQ(m.interval, 5s) << k;
  }
  for (const char* k : {"left", "h", "-", "_"}) {
    m.interval = 2s;
    (void)press(m, k);
    EXPECT_EQ(m.interval, 1s) << k;
  }
  (void)press(m, "enter");  // not the password row
  EXPECT_EQ(m.input_mode, InputMode::none);

  m.settings_cursor = 5;
  // Stale text in both buffers shows that Enter starts the entry empty; otherwise it would become
  // part of the new password or its confirmation.
  m.input_buf = "old";
  m.locker_pending = "older";
  (void)press(m, "enter");
  EXPECT_EQ(m.input_mode, InputMode::lock_password);
  EXPECT_EQ(m.input_buf, "");
  EXPECT_EQ(m.locker_pending, "");
  EXPECT_EQ(m.status_msg, "locker: enter new password and press Enter");
  (void)press(m, "q");  // the entry owns the keyboard
  EXPECT_EQ(m.input_buf, "q");
  (void)press(m, "esc");

  (void)press(m, "n");
  // After esc the letters switch views again, where "q" was taken as text during the entry.
  EXPECT_EQ(m.view, View::network);
  m.view = View::settings;
  (void)press(m, "o");
  EXPECT_EQ(m.view, View::overview);
}

TEST_F(SettingsViewTest, RowsAndBody) {
  auto m = onRow(2);
  m.interval = 500ms;
  m.page_size = 12;
  m.history_range.label = "7d";
  const Names want = {
      "Refresh interval: 500ms",    "Network page size: 12",
      "History range: 7d",          "Telegram bot: not configured",
      "TUI locker: not configured", "Locker password: not set (Enter to set)",
  };
  // want needs one entry for each of the kSettingsRows rows, in row order, because the row number
  // indexes it directly.
  for (int row = 0; row < kSettingsRows; ++row)
    EXPECT_EQ(settingsRowText(m, row), want[static_cast<std::size_t>(row)]);
  m.telegram = {.enabled = true, .token = "1:tok", .allowed_user_ids = {1, 2}};
  m.locker_hash = "$2a$hash";
  m.locker_enabled = true;
  EXPECT_EQ(settingsRowText(m, 3), "Telegram bot: enabled, allowed users: 2");
  EXPECT_EQ(settingsRowText(m, 4), "TUI locker: enabled (re-lock every 6h)");
  EXPECT_EQ(settingsRowText(m, 5), "Locker password: set (Enter to replace)");
  // The hash is still set, so the row reads "disabled" and not "not configured".
  m.locker_enabled = false;
  EXPECT_EQ(settingsRowText(m, 4), "TUI locker: disabled");

  for (int w : {118, 200}) {
    const std::string view = renderSettingsDashboard(m, w);
    EXPECT_NE(view.find("> History range: 7d"), std::string::npos);
    EXPECT_NE(view.find("  Refresh interval: 500ms"), std::string::npos);
    EXPECT_NE(view.find("- select 'Locker password' and press Enter to set/replace password"),
              std::string::npos);
    EXPECT_NE(view.find("Tips & Activity"), std::string::npos);
    std::size_t lines = 0;
    // Walks the lines, including a last one without a newline. For "ab\ncd" the starts are 0 and
    // 3; next is then set to the size 5, at becomes 6 and the loop ends with a count of 2.
    for (std::size_t at = 0, next; at <= view.size(); at = next + 1, ++lines) {
      next = view.find('\n', at);
      if (next == std::string::npos) next = view.size();
      const SplitWidths split = splitWidths(w);
      // Each line must fill the main column, one column between and the sidebar exactly, or the
      // sidebar's edge would be ragged.
      EXPECT_EQ(tui::visibleLen(view.substr(at, next - at)), split.main + 1 + split.sidebar) << w;
    }
    EXPECT_EQ(static_cast<int>(lines), mainViewportHeight(m, w));
  }
}

}  // namespace
}  // namespace tarvik::monitor

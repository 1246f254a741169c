/*
 * Drives the monitor's keyboard handling by sending key messages through update and comparing the
 * model's fields, its status message and the names of the commands returned. The order of keys
 * within a test matters, because each one acts on the state the last one left. The navigation
 * helpers for interfaces and pages are also called directly, with rows made from the rates map, so
 * that wrapping and clamping can be checked without a key.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "monitor/monitor_fixture.h"
#include "monitor/update.h"

namespace tarvik::monitor {
namespace {

using Names = std::vector<std::string>;

// Both helpers go through update, so a key passes the same mode checks as in the running monitor.
// A paste differs from typed text only by its flag, which lets one test send the text "esc"
// without it acting as the Esc key.
class KeysTest : public MonitorTest {
 protected:
  Cmds press(MonitorModel& m, std::string_view name) {
    return update(m, tui::KeyMsg{keyNamed(name)});
  }
  Cmds paste(MonitorModel& m, std::string text) {
    tui::Key k{.kind = tui::KeyKind::Runes, .runes = std::move(text), .paste = true};
    return update(m, tui::KeyMsg{k});
  }
  // n interfaces if00.. with falling rates, so the rows keep that order.
  static void withInterfaces(MonitorModel& m, int n) {
    for (int i = 0; i < n; ++i) {
      // The two-digit names and falling rates agree on the order: if00 has 100 Mbps, if01 has 99.
      // Changing one rate therefore moves just that row.
      m.runtime.rates[fmt::format("if{:02}", i)] = {.rx_mbps = 100.0 - i};
    }
  }
};

TEST_F(KeysTest, QuitKeys) {
  for (const char* k : {"q", "esc", "ctrl+c"}) {
    auto m = model();
    EXPECT_EQ(press(m, k).names(), (Names{"quit"})) << k;
  }
}

// A paste is text: in the overview it does nothing, whatever key its text
// spells; in an input it is typed as it stands.
TEST_F(KeysTest, PasteIsTextNeverAKey) {
  for (const char* text : {"q", "esc", "P", "t", "L", "u", "c", "?", "tab", "/"}) {
    auto m = model();
    EXPECT_TRUE(paste(m, text).empty()) << text;
    EXPECT_EQ(m.view, View::overview) << text;
    EXPECT_FALSE(m.term_mode) << text;
    EXPECT_FALSE(m.privacy_mode) << text;
  }
  auto m = model();
  m.view = View::network;
  m.input_mode = InputMode::search;
  // The three pastes add to one buffer, so their texts end up joined, and the search stays open
  // because none of them acted as Enter or Esc.
  for (const char* text : {"esc", "enter", "backspace"}) EXPECT_TRUE(paste(m, text).empty());
  EXPECT_EQ(m.input_mode, InputMode::search);
  EXPECT_EQ(m.input_buf, "escenterbackspace");
}

TEST_F(KeysTest, ModesThatOwnTheKeyboardComeFirst) {
  // Outside these modes q quits, so an empty command list shows that the console, and then the
  // search input, took the key first.
  auto m = model();
  m.term_mode = true;
  EXPECT_TRUE(press(m, "q").empty());  // typed into the console
  m.term_mode = false;
  m.view = View::network;
  m.input_mode = InputMode::search;
  EXPECT_TRUE(press(m, "q").empty());
  EXPECT_EQ(m.input_buf, "q");
}

TEST_F(KeysTest, GlobalKeys) {
  // Tab steps from overview to clusters and wraps from docs to overview. Usage and live lead back
  // to overview too. A fresh model for each case keeps one key's view and status from leaking into
  // the next.
  const struct {
    const char* key;
    View from;
    View to;
    const char* status;
  } cases[] = {
      {"tab", View::overview, View::clusters, ""},
      {"tab", View::docs, View::overview, ""},
      {"tab", View::usage, View::overview, ""},
      {"tab", View::live, View::overview, ""},
      {"d", View::overview, View::docs, ""},
      {"D", View::network, View::docs, ""},
      {"?", View::overview, View::docs, ""},
      {"c", View::network, View::clusters, ""},
      {"s", View::overview, View::settings, ""},
      {"N", View::overview, View::network, ""},
      {"o", View::clusters, View::overview, ""},
      {"n", View::clusters, View::network, ""},
      {"o", View::network, View::overview, ""},
      {"esc", View::usage, View::overview, ""},
      {"u", View::overview, View::usage, "usage: loading"},
      {"L", View::overview, View::live, "live: loading"},
      {"/", View::overview, View::overview, ""},
  };
  for (const auto& c : cases) {
    auto m = model();
    m.view = c.from;
    m.content_scroll = 4;
    (void)press(m, c.key);
    EXPECT_EQ(m.view, c.to) << c.key;
    EXPECT_EQ(m.status_msg, c.status) << c.key;
    if (std::string_view(c.key) == "tab") {
      EXPECT_EQ(m.content_scroll, 0);
    }
  }
}

TEST_F(KeysTest, ConsoleScrollAndPrivacyKeys) {
  auto m = model();
  (void)press(m, "t");
  EXPECT_TRUE(m.term_mode);
  EXPECT_FALSE(m.term_full);
  EXPECT_EQ(m.status_msg, "tarvik console");
  (void)press(m, "esc");
  EXPECT_FALSE(m.term_mode);
  (void)press(m, "ctrl+t");
  EXPECT_TRUE(m.term_full);
  EXPECT_EQ(m.status_msg, "tarvik console fullscreen");
  // The console is closed by hand, so the scroll keys that follow are not taken by it.
  m.term_mode = false;

  // The offset carries over from row to row: 0 + 1 is 1, + 10 is 11, - 10 is 1, - 1 is 0. A
  // further step up stays at 0.
  const std::pair<const char*, int> scroll[] = {
      {"alt+down", 1}, {"alt+pgdown", 11},     {"alt+shift+up", 1}, {"alt+up", 0},
      {"alt+up", 0},   {"alt+shift+down", 10}, {"alt+home", 0}};
  for (const auto& [k, want] : scroll) {
    (void)press(m, k);
    EXPECT_EQ(m.content_scroll, want) << k;
  }
  (void)press(m, "P");
  EXPECT_TRUE(m.privacy_mode);
  EXPECT_EQ(m.status_msg, "privacy: on (alt+p to disable)");
  (void)press(m, "alt+p");
  EXPECT_FALSE(m.privacy_mode);
  EXPECT_EQ(m.status_msg, "privacy: off");
}

TEST_F(KeysTest, SearchInput) {
  auto m = model();
  m.view = View::network;
  // The current term fills the buffer when search opens. Backspace leaves "et", the typed space
  // adds nothing, "é" is removed whole although it is two bytes, and "1" makes "et1".
  m.search_term = "eth";
  (void)press(m, "/");
  EXPECT_EQ(m.input_mode, InputMode::search);
  EXPECT_EQ(m.input_buf, "eth");
  EXPECT_EQ(m.status_msg, "search mode: type query, Enter apply, Esc cancel");
  (void)press(m, "backspace");
  (void)press(m, " ");
  (void)press(m, "é");
  (void)press(m, "backspace");
  (void)press(m, "1");
  // A new search can leave fewer rows, so applying it must go back to page 1.
  m.page = 4;
  (void)press(m, "enter");
  EXPECT_EQ(m.input_mode, InputMode::none);
  EXPECT_EQ(m.search_term, "et1");
  EXPECT_EQ(m.page, 1);
  EXPECT_EQ(m.status_msg, "search=\"et1\"");
  (void)press(m, "/");
  (void)press(m, "esc");
  EXPECT_EQ(m.input_mode, InputMode::none);
  EXPECT_EQ(m.search_term, "et1");
}

TEST_F(KeysTest, LockPasswordSetup) {
  // Three characters fail the minimum of four and the mode stays, so the user can try again. A
  // mismatch also drops the pending password, so setup has to start over from the first entry.
  auto m = model();
  m.input_mode = InputMode::lock_password;
  paste(m, "abc");
  (void)press(m, "enter");
  EXPECT_EQ(m.input_mode, InputMode::lock_password);
  EXPECT_EQ(m.status_msg, "locker password too short (min 4)");

  paste(m, "my pass");  // inner spaces only by paste
  (void)press(m, "enter");
  EXPECT_EQ(m.input_mode, InputMode::lock_confirm);
  EXPECT_EQ(m.status_msg, "locker: confirm password and press Enter");
  paste(m, "other");
  (void)press(m, "enter");
  EXPECT_EQ(m.status_msg, "locker passwords do not match");
  EXPECT_EQ(m.locker_pending, "");

  m.input_mode = InputMode::lock_password;
  paste(m, "my pass");
  (void)press(m, "enter");
  paste(m, "my pass");
  (void)press(m, "enter");
  EXPECT_EQ(m.status_msg, "locker password set and enabled");
  EXPECT_TRUE(m.locker_enabled);
  EXPECT_FALSE(m.locker_hash.empty());
  EXPECT_TRUE(base::fs::exists(m.settings_path));

  // Enter with nothing typed at the confirm step cancels the setup, rather than counting as a
  // mismatch.
  m.input_mode = InputMode::lock_confirm;
  m.locker_pending = "x";
  (void)press(m, "enter");
  EXPECT_EQ(m.status_msg, "locker setup cancelled");
}

TEST_F(KeysTest, CycleIface) {
  const struct {
    std::vector<std::string> names;
    std::string selected;
    int step;
    std::string want;
  } cases[] = {
      {{"lo", "eth0", "wlan0"}, "missing", +1, "lo"},  // position 0 + 1 in sorted eth0, lo, wlan0
      {{"eth0"}, "missing", +1, "eth0"},
      {{"lo", "eth0", "wlan0"}, "eth0", -1, "wlan0"},
      {{"lo", "eth0", "wlan0"}, "wlan0", +1, "eth0"},
      {{}, "eth0", +1, ""},
  };
  for (const auto& c : cases) {
    MonitorModel m;
    for (const auto& n : c.names) m.stats.network.push_back({.interface = n});
    // A selection not in the list counts as position 0 before the step is added, and positions
    // wrap at both ends. With no interfaces the selection becomes empty.
    m.runtime.selected_iface = c.selected;
    cycleIface(m, c.step);
    EXPECT_EQ(m.runtime.selected_iface, c.want);
  }
}

// Pages count from 1 and the cursor from 0 within its page. Page 1, cursor 7 is row 7; one step
// down is row 8, which is page 2, cursor 0. At the first and last row a step outward changes
// nothing.
TEST_F(KeysTest, CursorAndPages) {
  // 20 rows, 8 a page: pages of 8, 8 and 4.
  const struct {
    int page, cursor, delta;
    int want_page, want_cursor;
  } moves[] = {
      {1, 7, +1, 2, 0}, {3, 3, +1, 3, 3}, {3, 0, -1, 2, 7}, {1, 0, -1, 1, 0}, {2, 2, +1, 2, 3},
  };
  for (const auto& c : moves) {
    MonitorModel m;
    withInterfaces(m, 20);
    m.page = c.page;
    m.cursor = c.cursor;
    moveCursor(m, c.delta);
    EXPECT_EQ(m.page, c.want_page);
    EXPECT_EQ(m.cursor, c.want_cursor);
  }
  MonitorModel m;
  withInterfaces(m, 20);
  m.page = 3;
  m.cursor = 2;
  changePage(m, +1);
  EXPECT_EQ(m.page, 3);
  // The cursor goes back to the top even when the page could not change.
  EXPECT_EQ(m.cursor, 0);
  changePage(m, -9);
  EXPECT_EQ(m.page, 1);
  m.page = 9;
  m.cursor = 6;
  m.runtime.rates.erase("if00");  // 19 rows: page 3 holds 3
  clampNetworkNav(m);
  EXPECT_EQ(m.page, 3);
  EXPECT_EQ(m.cursor, 2);
  EXPECT_EQ(pageCount(0, 8), 1);
  // A page size of 0 must not divide; 17 rows still give 3 pages, as eight a page would.
  EXPECT_EQ(pageCount(17, 0), 3);
  EXPECT_EQ(pageCount(16, 8), 2);
}

TEST_F(KeysTest, PinFollowsTheInterface) {
  auto m = model();
  withInterfaces(m, 12);
  m.view = View::network;
  (void)press(m, "j");
  (void)press(m, "enter");
  EXPECT_EQ(m.pinned_iface, "if01");
  EXPECT_EQ(m.status_msg, "iface locked: if01 (Enter to unlock)");
  // if01 falls to the last of the 12 rows: page 2, row 3.
  m.runtime.rates["if01"].rx_mbps = 1.5;
  // The other rates run from 100 down to 89, so 1.5 puts if01 at index 11, and 11 - 8 is cursor 3
  // on the second page. The snap moves the page and cursor after the name, not the old position.
  snapToPinnedIface(m);
  EXPECT_EQ(m.page, 2);
  EXPECT_EQ(m.cursor, 3);
  (void)press(m, "enter");
  EXPECT_EQ(m.pinned_iface, "");
  EXPECT_EQ(m.status_msg, "iface unlocked: if01");
  (void)press(m, "enter");
  (void)press(m, "k");  // a cursor key drops the pin
  EXPECT_EQ(m.pinned_iface, "");
  m.runtime.rates.clear();
  m.cursor = 0;
  toggleIfacePin(m);
  EXPECT_EQ(m.status_msg, "no interface to pin");
  m.pinned_iface = "gone";
  withInterfaces(m, 2);
  // A pinned name with no row any more is cleared, so the pin cannot hold on to an interface that
  // has gone.
  snapToPinnedIface(m);
  EXPECT_EQ(m.pinned_iface, "");
}

TEST_F(KeysTest, NetworkMetricKeys) {
  auto m = model();
  m.view = View::network;
  // The metrics form a ring of rx, tx and total: l after total gives rx, and h from rx goes back
  // to total. Digits pick one directly.
  const std::pair<const char*, GraphMetric> cases[] = {
      {"1", GraphMetric::rx},    {"l", GraphMetric::tx},    {"right", GraphMetric::total},
      {"l", GraphMetric::rx},    {"h", GraphMetric::total}, {"2", GraphMetric::tx},
      {"left", GraphMetric::rx}, {"3", GraphMetric::total},
  };
  for (const auto& [k, want] : cases) {
    (void)press(m, k);
    EXPECT_EQ(m.metric, want) << k;
  }
}

}  // namespace
}  // namespace tarvik::monitor

/*
 * Turns one key press into changes of the model and the commands to run after it. handleKey passes
 * the key to the live command, shell session, console or text prompt if one is open; otherwise the
 * global keys are tried first and the current view's keys after them. Network navigation shares
 * page, cursor, page_size and pinned_iface. Its functions rebuild the row list from the model on
 * each call, so a changed search or new stats can leave page and cursor out of range until
 * clampNetworkNav or a move corrects them.
 */
#include <fmt/format.h>

#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cluster/service.h"
#include "monitor/console_editor.h"
#include "monitor/docs_view.h"
#include "monitor/live_plugin.h"
#include "monitor/live_fleet.h"
#include "monitor/settings_view.h"
#include "monitor/ssh_session.h"
#include "monitor/update.h"
#include "monitor/view_usage.h"
#include "monitor/views.h"

namespace tarvik::monitor {

namespace {

constexpr View kTabCycle[] = {View::overview, View::clusters, View::network, View::settings,
                              View::docs};

// Wraps through the modulo: docs sits at index 4, and (4 + 1) % 5 leads back to overview.
View nextTabView(View v) {
  for (std::size_t i = 0; i < std::size(kTabCycle); ++i) {
    if (kTabCycle[i] == v) return kTabCycle[(i + 1) % std::size(kTabCycle)];
  }
  return View::overview;  // usage, live fleet
}

// The node list reads the registry when it is entered, not at every frame.
void showView(MonitorModel& m, View v) {
  m.view = v;
  if (v == View::clusters) refreshNodeList(m);
}

// An empty Cmds means the key was used and nothing has to run; nullopt means the key is not global
// and handleKey offers it to the view. Keys taken here never reach networkKey or the other views.
std::optional<Cmds> globalKey(MonitorModel& m, const std::string& k) {
  if (k == "q" || k == "esc" || k == "ctrl+c") return Cmds{std::string(kCmdQuit), tui::quit()};
  if (k == "tab") {
    showView(m, nextTabView(m.view));
    m.content_scroll = 0;
    clampNetworkNav(m);
    return Cmds{};
  }
  if (k == "d" || k == "D") return showView(m, View::docs), Cmds{};
  // `?`: the welcome tips promise shortcuts there, which the docs view lists.
  if (k == "?") return showView(m, View::docs), Cmds{};
  if (k == "c") return showView(m, View::clusters), Cmds{};
  if (k == "s") return showView(m, View::settings), Cmds{};
  if (k == "t" || k == "ctrl+t") {
    m.term_mode = true;
    m.term_full = k == "ctrl+t";
    setStatus(m, m.term_full ? "tarvik console fullscreen" : "tarvik console");
    return Cmds{};
  }
  if (k == "u") return openUsageView(m);
  if (k == "L") return openLiveView(m);
  if (k == "r") {
    if (m.loading) {
      setStatus(m, "refresh already running");
      return Cmds{};
    }
    return startRead(m);
  }
  if (k == "P" || k == "alt+p") {
    m.privacy_mode = !m.privacy_mode;
    setStatus(m, m.privacy_mode ? "privacy: on (alt+p to disable)" : "privacy: off");
    return Cmds{};
  }
  // Outside the network view `/` falls through to the view's own keys. The buffer starts with the
  // present term, so Enter at once keeps it, and Esc leaves search_term untouched because only
  // Enter writes it.
  if (k == "/" && m.view == View::network) {
    m.input_mode = InputMode::search;
    m.input_buf = m.search_term;
    setStatus(m, "search mode: type query, Enter apply, Esc cancel");
    return Cmds{};
  }
  // Only the lower bound is kept here: scrolling up stops at 0, while scrolling down just adds.
  if (k == "alt+up") return m.content_scroll = std::max(0, m.content_scroll - 1), Cmds{};
  if (k == "alt+down") return ++m.content_scroll, Cmds{};
  if (k == "alt+home") return m.content_scroll = 0, Cmds{};
  if (k == "alt+pgup" || k == "alt+shift+up")
    return m.content_scroll = std::max(0, m.content_scroll - 10), Cmds{};
  if (k == "alt+pgdown" || k == "alt+shift+down") return m.content_scroll += 10, Cmds{};
  return std::nullopt;
}

// Moving the cursor or the page drops the pin first; with the pin kept, snapToPinnedIface would
// put the cursor back on the pinned row.
void networkKey(MonitorModel& m, const std::string& k) {
  if (k == "1")
    m.metric = GraphMetric::rx;
  else if (k == "2")
    m.metric = GraphMetric::tx;
  else if (k == "3")
    m.metric = GraphMetric::total;
  else if (k == "h" || k == "left")
    m.metric = prevMetric(m.metric);
  else if (k == "l" || k == "right")
    m.metric = nextMetric(m.metric);
  else if (k == "j" || k == "down")
    m.pinned_iface.clear(), moveCursor(m, +1);
  else if (k == "k" || k == "up")
    m.pinned_iface.clear(), moveCursor(m, -1);
  else if (k == "n" || k == "pgdown")
    m.pinned_iface.clear(), changePage(m, +1);
  else if (k == "p" || k == "pgup")
    m.pinned_iface.clear(), changePage(m, -1);
  else if (k == "o")
    m.view = View::overview;
  else if (k == "enter")
    toggleIfacePin(m);
}

// Sees only what globalKey left over. Settings, docs, usage and live get the whole key and may
// return commands; the others need just its name.
Cmds viewKey(MonitorModel& m, const tui::Key& key, const std::string& k) {
  switch (m.view) {
    case View::overview:
      // Without stats there are no interfaces to step through, so only the switch to the network
      // view works.
      if (!m.has_stats) {
        if (k == "N") m.view = View::network;
        return {};
      }
      if (k == "l" || k == "n" || k == "right")
        cycleIface(m, +1);
      else if (k == "h" || k == "p" || k == "left")
        cycleIface(m, -1);
      else if (k == "N")
        m.view = View::network;
      return {};
    case View::clusters:
      if (k == "n")
        m.view = View::network;
      else if (k == "o")
        m.view = View::overview;
      return {};
    case View::settings:
      return handleSettingsKey(m, key);
    case View::docs:
      return handleDocsKey(m, key);
    case View::usage:
      return handleUsageKey(m, key);
    case View::live:
      return handleLiveKey(m, key);
    case View::network:
    default:
      networkKey(m, k);
      return {};
  }
}

}  // namespace

// The order of the checks is the priority of the modes: an open live command, shell, console or
// prompt takes every key, so typing `q` in a search does not quit.
Cmds handleKey(MonitorModel& m, const tui::Key& key) {
  if (m.live_cmd_active) return handleLiveCmdKey(m, key);
  if (m.ssh_mode) return handleSSHKey(m, key);
  if (m.term_mode) return handleTerminalKey(m, key);
  if (m.input_mode != InputMode::none) {
    // Read before the key is handled, because confirming a password can change it and
    // lockCheckCycle needs the earlier value.
    const bool was_enabled = m.locker_enabled;
    handleInputKey(m, key);
    return lockCheckCycle(m, was_enabled);  // a new lock password enables the lock
  }
  const std::string k = key.name();
  // The usage and live fleet views refresh their own data with "r" and go
  // back to the overview with "esc" before the global keys see them.
  if ((m.view == View::usage || m.view == View::live) && (k == "r" || k == "esc"))
    return viewKey(m, key, k);
  if (auto global = globalKey(m, k)) return std::move(*global);
  return viewKey(m, key, k);
}

namespace {

// Removes one whole UTF-8 character, not one byte. For the bytes C3 A9 it pops A9, a continuation
// byte (10xxxxxx), goes on, pops C3 and stops. An empty string stays empty.
void popCodePoint(std::string& s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;  // stop after the lead byte
  }
}

// Second step of the lock setup, with `s` the repeated password. The pending password is wiped on
// every path, so after a failure the setup starts over from the first prompt.
void confirmLockPassword(MonitorModel& m, const std::string& s) {
  if (s.empty() || m.locker_pending.empty()) {
    m.locker_pending.clear();
    setStatus(m, "locker setup cancelled");
    return;
  }
  if (s != m.locker_pending) {
    m.locker_pending.clear();
    setStatus(m, "locker passwords do not match");
    return;
  }
  m.locker_pending.clear();
  auto locker = m.svc ? m.svc->SetLockerPassword(s)
                      : base::Result<cluster::Locker>(base::fail("no registry"));
  if (!locker) {
    setStatus(m, "locker setup failed: " + locker.error().message());
    return;
  }
  // The model takes the new locker before the settings are saved; a failed save is reported but
  // does not undo this.
  applyLocker(m, *locker);
  if (auto st = saveTUISettings(m); !st) {
    setStatus(m, "save settings failed: " + st.error().message());
    return;
  }
  setStatus(m, "locker password set and enabled");
}

}  // namespace

// Edits the prompt's buffer until Enter or Esc ends it. Enter puts the mode back to none before
// the switch, so a step that needs another prompt must set its mode again, as the two password
// steps do.
void handleInputKey(MonitorModel& m, const tui::Key& key) {
  const std::string k = key.name();
  if (k == "esc") {
    m.input_mode = InputMode::none;
    m.input_buf.clear();
    m.locker_pending.clear();
    return;
  }
  if (k == "backspace") {
    popCodePoint(m.input_buf);
    return;
  }
  if (k == "enter") {
    const std::string s(base::trimSpace(m.input_buf));
    const InputMode mode = m.input_mode;
    m.input_mode = InputMode::none;
    m.input_buf.clear();
    switch (mode) {
      case InputMode::search:
        m.search_term = s;
        // Another term gives another row list, so the old position means nothing; start at its
        // first row.
        m.page = 1;
        m.cursor = 0;
        clampNetworkNav(m);
        setStatus(m, "search=" + base::quote(s));
        break;
      case InputMode::lock_password:
        // The length is that of the trimmed text in bytes: 3 bytes ask again, 4 go on to the
        // confirmation.
        if (s.size() > 3) {
          m.locker_pending = s;
          m.input_mode = InputMode::lock_confirm;
          setStatus(m, "locker: confirm password and press Enter");
        } else {
          m.input_mode = InputMode::lock_password;
          setStatus(m, "locker password too short (min 4)");
        }
        break;
      case InputMode::lock_confirm:
        confirmLockPassword(m, s);
        break;
      case InputMode::none:
        break;
    }
    return;
  }
  // Typed or pasted characters; the space bar alone adds nothing.
  if (key.kind == tui::KeyKind::Runes && !key.alt) m.input_buf += key.runes;
}

// The one source of rows for all navigation here, so that an index means the same row in each
// function. Until stats have arrived the empty kNone takes the place of the interfaces.
std::vector<NetworkRow> modelNetworkRows(const MonitorModel& m) {
  static const std::vector<agentapi::NetworkStat> kNone;
  return networkRows({.search_term = m.search_term,
                      .rates = m.runtime.rates,
                      .history = m.history,
                      .network = m.has_stats ? m.stats.network : kNone});
}

// Rounds up: 17 rows at 8 a page give (17 + 7) / 8 = 3 pages. No rows still count as one page,
// which keeps the clamps to 1..pageCount valid; a page size of 0 or less counts as 8.
int pageCount(std::size_t rows, int page_size) {
  if (page_size <= 0) page_size = 8;
  if (rows == 0) return 1;
  return static_cast<int>((rows + static_cast<std::size_t>(page_size) - 1) /
                          static_cast<std::size_t>(page_size));
}

namespace {

int visibleRows(const MonitorModel& m, std::size_t n) {
  auto b = paginationBounds(n, m.page, m.page_size);
  return static_cast<int>(b.end - b.start);
}

}  // namespace

// Steps over page edges. With 17 rows, 8 a page, going down from cursor 7 on page 1 leads to page
// 2, cursor 0, and going up from there leads back to the last row of page 1. At the first and the
// last row the cursor stays put.
void moveCursor(MonitorModel& m, int delta) {
  const std::size_t n = modelNetworkRows(m).size();
  if (n == 0 || visibleRows(m, n) == 0) {
    m.cursor = 0;
    return;
  }
  const int visible = visibleRows(m, n);
  m.cursor += delta;
  if (m.cursor < 0) {
    if (m.page > 1) {
      --m.page;
      // Counted again because the page has just changed.
      m.cursor = std::max(0, visibleRows(m, n) - 1);
    } else {
      m.cursor = 0;
    }
  } else if (m.cursor >= visible) {
    if (m.page >= pageCount(n, m.page_size)) {
      m.cursor = visible - 1;
    } else {
      ++m.page;
      m.cursor = 0;
    }
  }
}

void changePage(MonitorModel& m, int delta) {
  const std::size_t n = modelNetworkRows(m).size();
  m.page = std::clamp(m.page + delta, 1, pageCount(n, m.page_size));
  m.cursor = 0;
}

// The page is settled first, since visibleRows depends on it. An empty page is handled apart:
// std::clamp with an upper bound of -1 below the lower bound 0 is undefined.
void clampNetworkNav(MonitorModel& m) {
  const std::size_t n = modelNetworkRows(m).size();
  m.page = std::clamp(m.page, 1, pageCount(n, m.page_size));
  const int visible = visibleRows(m, n);
  m.cursor = visible == 0 ? 0 : std::clamp(m.cursor, 0, visible - 1);
}

void toggleIfacePin(MonitorModel& m) {
  const auto rows = modelNetworkRows(m);
  const auto b = paginationBounds(rows.size(), m.page, m.page_size);
  // A negative cursor must not be cast to an unsigned index; it is raised to 0 for the sum and
  // then refused by the check below.
  const std::size_t at = b.start + static_cast<std::size_t>(std::max(0, m.cursor));
  if (rows.empty() || m.cursor < 0 || at >= b.end) {
    m.pinned_iface.clear();
    setStatus(m, "no interface to pin");
    return;
  }
  // The raw name is kept and compared; only the status line gets the sanitized one.
  const std::string& name = rows[at].interface;
  const std::string shown = base::sanitizeNodeText(name);
  if (m.pinned_iface == name) {
    m.pinned_iface.clear();
    setStatus(m, "iface unlocked: " + shown);
  } else {
    m.pinned_iface = name;
    setStatus(m, "iface locked: " + shown + " (Enter to unlock)");
  }
}

// Finds the pinned interface again after the rows have moved: at index 11 with 8 a page it is on
// page 2, cursor 3. An empty list keeps the pin, but a list without the name drops it.
void snapToPinnedIface(MonitorModel& m) {
  if (base::trimSpace(m.pinned_iface).empty()) return;
  const auto rows = modelNetworkRows(m);
  if (rows.empty()) return;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].interface != m.pinned_iface) continue;
    if (m.page_size > 0) {
      m.page = static_cast<int>(j / static_cast<std::size_t>(m.page_size)) + 1;
      m.cursor = static_cast<int>(j % static_cast<std::size_t>(m.page_size));
    }
    return;
  }
  m.pinned_iface.clear();
}

// Steps through the names and wraps at both ends: of 3 names, +1 from index 2 gives 0 and -1 from
// 0 gives 2. A selection not in the list counts as index 0.
void cycleIface(MonitorModel& m, int step) {
  const auto names = interfaceNames(m.stats.network);
  if (names.empty()) {
    m.runtime.selected_iface.clear();
    return;
  }
  int pos = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == m.runtime.selected_iface) {
      pos = static_cast<int>(i);
      break;
    }
  }
  const int n = static_cast<int>(names.size());
  pos += step;
  if (pos < 0) pos = n - 1;
  if (pos >= n) pos = 0;
  m.runtime.selected_iface = names[static_cast<std::size_t>(pos)];
}

GraphMetric nextMetric(GraphMetric g) {
  switch (g) {
    case GraphMetric::rx:
      return GraphMetric::tx;
    case GraphMetric::tx:
      return GraphMetric::total;
    default:
      return GraphMetric::rx;
  }
}

// Exact reverse of nextMetric, so left undoes right; the default case is total.
GraphMetric prevMetric(GraphMetric g) {
  switch (g) {
    case GraphMetric::rx:
      return GraphMetric::total;
    case GraphMetric::tx:
      return GraphMetric::rx;
    default:
      return GraphMetric::tx;
  }
}

}  // namespace tarvik::monitor

// The live fleet view's keys, messages and refresh cycle. One collection
// and one 5 s cycle run at a time: starting a collection retires the armed
// tick, and each result arms the next tick only while the view is open.
#include <fmt/format.h>

#include <algorithm>

#include "cluster/service.h"
#include "monitor/live_fleet.h"
#include "monitor/node_text.h"

namespace tarvik::monitor {

namespace {

// The command copies the pointers it needs, so its work does not read the model while keys and
// messages change it.
Cmds fetchLiveCmd(const MonitorModel& m) {
  cluster::Service* svc = m.svc;
  return {std::string(kCmdFetchLive),
          tui::Cmd([svc, cache = m.live.history_cache, close = m.live.close,
                    hold = commandToken(m)](
                       const base::Context& ctx) -> tui::Msg {
            if (svc == nullptr) return MonitorLiveMsg{.err = base::Error("no registry")};
            return collectLiveFleet(ctx, *svc, *cache, close);
          })};
}

// Raising the number retires earlier timers: with tick_seq at 4 this arms tick 5, and a late tick
// 4 is dropped by onLiveTick.
Cmds liveAutoTickCmd(MonitorModel& m) {
  const std::uint64_t seq = ++m.live.tick_seq;
  return {std::string(kCmdLiveFleetTick), tui::tick(kLiveRefreshEvery, LiveAutoTickMsg{seq})};
}

void togglePin(MonitorModel& m) {
  // The cursor counts positions in the sorted list, not in entries, so the same sort is needed to
  // find its row.
  const auto rows = sortedLiveEntries(m.live);
  if (m.live.cursor < 0 || static_cast<std::size_t>(m.live.cursor) >= rows.size()) return;
  const auto& row = rows[static_cast<std::size_t>(m.live.cursor)];
  if (m.live.pinned.erase(row.cluster_id) > 0) {
    setStatus(m, "live: unpinned " + nodeLine(row.name));
  } else {
    m.live.pinned.insert(row.cluster_id);
    setStatus(m, "live: pinned " + nodeLine(row.name));
  }
}

}  // namespace

// `loading` is the guard against a second collection and stays on until onLiveMsg takes the
// result.
Cmds startLiveCollection(MonitorModel& m) {
  if (m.live.loading) return {};
  m.live.loading = true;
  ++m.live.tick_seq;  // a tick armed before this collection is now stale
  // A closed signal stays closed, so each collection needs a new one; reusing it would cut the
  // next pause at once.
  m.live.close = std::make_shared<LiveCloseSignal>();
  if (!m.live.history_cache) m.live.history_cache = newLiveHistoryCache();
  return fetchLiveCmd(m);
}

Cmds openLiveView(MonitorModel& m) {
  m.view = View::live;
  setStatus(m, "live: loading");
  return startLiveCollection(m);
}

// A failed collection keeps the previous rows and still arms the next tick, so an open view tries
// again. A result that arrives after the view was left is stored, but the cycle ends there.
Cmds onLiveMsg(MonitorModel& m, const MonitorLiveMsg& msg) {
  m.live.loading = false;
  m.live.close.reset();
  if (msg.err) {
    m.live.error = msg.err->message();
    setStatus(m, "live error: " + nodeLine(m.live.error));
  } else {
    m.live.error.clear();
    m.live.entries = msg.entries;
    const int last = static_cast<int>(m.live.entries.size()) - 1;
    // With no rows `last` is -1, so the outer max brings the cursor back to 0.
    m.live.cursor = std::max(0, std::min(m.live.cursor, last));
    setStatus(m, fmt::format("live: {} clusters", m.live.entries.size()));
  }
  if (m.view != View::live) return {};
  return liveAutoTickCmd(m);
}

Cmds onLiveTick(MonitorModel& m, const LiveAutoTickMsg& msg) {
  if (msg.seq != m.live.tick_seq || m.view != View::live) return {};
  return startLiveCollection(m);
}

// `loading` is left on: the collection still delivers its result, and a view reopened before then
// waits for that one.
void closeLiveIfLeft(MonitorModel& m) {
  if (m.view != View::live && m.live.close) m.live.close->close();
}

Cmds handleLiveKey(MonitorModel& m, const tui::Key& key) {
  const std::string k = key.name();
  auto& live = m.live;
  const int rows = static_cast<int>(live.entries.size());
  const int last_page = livePageCount(live.entries.size()) - 1;
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '5') {
    live.sort = k[0] - '1';
  } else if (k == "up" || k == "k") {
    live.cursor = std::max(0, live.cursor - 1);
  } else if (k == "down" || k == "j") {
    live.cursor = std::max(0, std::min(live.cursor + 1, rows - 1));
  } else if (k == "home") {
    live.cursor = 0;
    live.page = 0;
  } else if (k == "end") {
    live.cursor = rows > 0 ? rows - 1 : 0;
    if (rows > 0) live.page = last_page;
  } else if (k == "pgup") {
    live.page = std::max(0, live.page - 1);
  } else if (k == "pgdown") {
    // livePageCount is at least 1, so last_page is never negative; 30 rows make (30 + 13) / 14 = 3
    // pages, the last being 2.
    live.page = std::min(live.page + 1, last_page);
  } else if (k == "enter") {
    togglePin(m);
  } else if (k == "R" || k == "r") {
    setStatus(m, "live: refreshing");
    // During a collection this returns no command, and the running one's result serves as the
    // refresh.
    return startLiveCollection(m);
  } else if (k == "o" || k == "esc") {
    m.view = View::overview;
  }
  return {};
}

}  // namespace tarvik::monitor

#include "monitor/update.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "cluster/service.h"
#include "monitor/console.h"
#include "monitor/entry.h"
#include "monitor/live_plugin.h"
#include "monitor/live_fleet.h"
#include "monitor/lock_screen.h"
#include "monitor/settings_view.h"
#include "monitor/ssh_session.h"
#include "monitor/view_usage.h"
#include "monitor/views.h"
#include "monitor/vm_check.h"

namespace tarvik::monitor {

namespace {

Cmds named(std::string_view name, tui::Cmd::Fn fn) {
  return {std::string(name), tui::Cmd(std::move(fn))};
}

bool current(const MonitorModel& m, const std::string& id, std::uint64_t generation) {
  return m.has_cluster && generation == m.generation && id == m.cluster.id;
}

Cmds onStats(MonitorModel& m, const MonitorStatsMsg& msg) {
  // A read of a node no longer active: its figures must not reach this
  // node's rates, history or file, and its end arms no timer.
  if (!current(m, msg.cluster_id, msg.generation)) return {};
  m.loading = false;
  m.last_err = msg.err;
  Cmds cmds = nextTickCmd(m);
  if (!msg.err) {
    m.has_stats = true;
    m.stats = msg.stats;
    const base::Time now = m.now();
    m.runtime.update(m.stats, now);
    auto snapshot = makeHistorySnapshot(m.runtime.rates, m.stats, now);
    if (!snapshot.interfaces.empty()) {
      applyHistorySnapshot(m, snapshot);
      cmds.add(appendHistoryCmd(m, std::move(snapshot)));
    }
    const bool stale_vm = m.runtime.vm_last_check.isZero() ||
                          now.sub(m.runtime.vm_last_check) >
                              std::chrono::duration_cast<base::Duration>(kVMCheckEvery);
    if (stale_vm) cmds.add(fetchVMAlertCmd(m));
  }
  clampNetworkNav(m);
  snapToPinnedIface(m);
  if (m.view == View::clusters) refreshNodeList(m);
  return cmds;
}

Cmds onTick(MonitorModel& m, const MonitorTickMsg& msg) {
  // Only the armed cycle goes on: a tick of a cycle replaced by a later
  // read's timer is dropped, so extra reads never add a second cycle.
  if (msg.seq != m.tick_seq) return {};
  // The lock can be set, enabled or engaged from another process at any
  // time: every tick reads it, and the cycle goes on without a node and
  // while a read is in flight, so an engaged lock shows within one interval.
  if (lockEngaged(m) || !m.has_cluster || m.loading) return nextTickCmd(m);
  Cmds cmds = nextTickCmd(m);
  cmds.add(startRead(m));
  return cmds;
}

Cmds onHistoryLoaded(MonitorModel& m, const HistoryLoadedMsg& msg) {
  if (!current(m, msg.cluster_id, msg.generation)) return {};
  if (msg.err) {
    setStatus(m, "history load failed: " + msg.err->message());
    return {};
  }
  m.history = msg.points;
  setStatus(m, fmt::format("history loaded: {} snapshots ({})", msg.count, m.history_range.label));
  clampNetworkNav(m);
  snapToPinnedIface(m);
  return {};
}

Cmds onVMAlert(MonitorModel& m, const VmAlertMsg& msg) {
  if (!current(m, msg.cluster_id, msg.generation)) return {};
  m.runtime.vm_last_check = m.now();
  if (msg.err) {
    m.runtime.vm_warnings.clear();
  } else {
    m.runtime.vm_warnings = msg.warnings;
  }
  return {};
}

void rereadSettings(MonitorModel& m) {
  if (auto telegram = m.svc->GetTelegram()) m.telegram = std::move(*telegram);
  if (auto locker = m.svc->GetLocker()) applyLocker(m, *locker);
}

Cmds onConsoleResult(MonitorModel& m, const ConsoleExecResultMsg& msg) {
  if (m.term_exec_active != 0 && msg.id != 0 && msg.id != m.term_exec_active) return {};
  m.term_exec_active = 0;
  m.term_busy = false;
  m.spinner_active = false;
  if (!base::trimSpace(msg.output).empty()) appendConsoleOutput(m, msg.output);
  setStatus(m, msg.exit_code != 0 ? fmt::format("failed ({}): {}", msg.exit_code, msg.command)
                                  : "ok: " + msg.command);
  if (m.svc == nullptr) return {};
  rereadSettings(m);
  // A line may have engaged the lock (`locker lock`): the lock screen
  // shows at once; the refresh cycle goes on by itself.
  if (lockEngaged(m)) return {};
  if (m.view == View::clusters) refreshNodeList(m);
  auto node = m.svc->Get("");
  if (!node) {
    if (!base::is(node.error(), cluster::ErrNoActiveClusterSelected)) return {};
    switchNode(m, std::nullopt);
    setStatus(m, "no active cluster");
    return nextTickCmd(m);
  }
  Cmds cmds;
  if (m.has_cluster && node->id == m.cluster.id) {
    // The same node's history is current (every read extends it); loading
    // it again would only replace the line's result in the status.
    return startRead(m);
  }
  switchNode(m, std::move(*node));
  setStatus(m, "active cluster: " + m.cluster.name);
  // The old node's read, if any, is dropped when it ends: read this one now.
  m.loading = false;
  cmds.add(startRead(m));
  cmds.add(loadHistoryCmd(m));
  return cmds;
}

Cmds onSpinner(MonitorModel& m) {
  if (m.term_busy) {
    ++m.think_frame;
    return spinnerTickCmd();
  }
  m.spinner_active = false;
  return {};
}

}  // namespace

Cmds init(MonitorModel& m) {
  if (m.view == View::clusters) refreshNodeList(m);
  if (m.has_cluster) {
    m.loading = true;
    Cmds cmds = fetchStatsCmd(m);
    cmds.add(loadHistoryCmd(m));
    return cmds;
  }
  return nextTickCmd(m);  // without a node the cycle only reads the lock
}

Cmds update(MonitorModel& m, const tui::Msg& msg) {
  if (const auto* s = msg.as<MonitorStatsMsg>()) return onStats(m, *s);
  if (const auto* t = msg.as<MonitorTickMsg>()) return onTick(m, *t);
  if (const auto* h = msg.as<HistoryLoadedMsg>()) return onHistoryLoaded(m, *h);
  if (leavesModelAsItIs(m, msg)) return {};
  if (const auto* a = msg.as<HistoryAppendMsg>()) {
    setStatus(m, "history append failed: " + a->err->message());
    return {};
  }
  if (const auto* v = msg.as<VmAlertMsg>()) return onVMAlert(m, *v);
  if (msg.is<SpinnerTickMsg>()) return onSpinner(m);
  if (const auto* c = msg.as<ConsoleExecResultMsg>()) return onConsoleResult(m, *c);
  if (const auto* s = msg.as<SSHStartedMsg>()) return onSSHStarted(m, *s);
  if (const auto* s = msg.as<SSHChunkMsg>()) return onSSHChunk(m, *s);
  if (const auto* r = msg.as<LiveCmdResultMsg>()) return onLiveCmdResult(m, *r);
  if (const auto* t = msg.as<LiveCmdTickMsg>()) return onLiveCmdTick(m, *t);
  if (const auto* t = msg.as<TelegramSyncMsg>()) return onTelegramSync(m, *t);
  if (const auto* l = msg.as<MonitorLiveMsg>()) return onLiveMsg(m, *l);
  if (const auto* l = msg.as<LiveAutoTickMsg>()) return onLiveTick(m, *l);
  if (const auto* u = msg.as<MonitorUsageMsg>()) return onUsageResult(m, *u);
  if (const auto* k = msg.as<tui::KeyMsg>()) {
    Cmds cmds = m.locked ? handleLockKey(m, k->key) : handleKey(m, k->key);
    closeLiveIfLeft(m);
    return cmds;
  }
  if (const auto* w = msg.as<tui::WindowSizeMsg>()) {
    m.width = w->width;
    m.height = w->height;
    handleSSHResize(m);
    return {};
  }
  return {};
}

bool leavesModelAsItIs(const MonitorModel& m, const tui::Msg& msg) {
  if (const auto* t = msg.as<MonitorTickMsg>()) return t->seq != m.tick_seq;
  const auto* a = msg.as<HistoryAppendMsg>();
  return a != nullptr && !a->err;
}

Cmds nextTickCmd(MonitorModel& m) {
  const std::uint64_t seq = ++m.tick_seq;
  // A later cycle's timer takes the place of one still pending, which
  // would only be dropped when it fired.
  return {std::string(kCmdTick), tui::tick(std::string(kCmdTick), m.interval, MonitorTickMsg{seq})};
}

Cmds startRead(MonitorModel& m) {
  if (m.loading || !m.has_cluster) return {};
  m.loading = true;
  return fetchStatsCmd(m);
}

Cmds fetchStatsCmd(const MonitorModel& m) {
  if (m.svc == nullptr) return {};
  cluster::Service* svc = m.svc;
  return named(kCmdFetchStats,
               [svc, id = m.cluster.id, generation = m.generation, link = m.agent_link,
                hold = commandToken(m)](const base::Context& ctx) -> tui::Msg {
                 MonitorStatsMsg msg{.cluster_id = id, .generation = generation};
                 auto stats = fetchAgentStats(*svc, id, ctx, link.get());
                 if (stats) {
                   msg.stats = std::move(*stats);
                 } else {
                   msg.err = stats.error();
                 }
                 return msg;
               });
}

Cmds loadHistoryCmd(const MonitorModel& m) {
  const base::Time since = m.history_range.all ? base::Time{} : m.history_range.since;
  return named(kCmdLoadHistory,
               [store = m.history_store, id = m.cluster.id, generation = m.generation,
                since](const base::Context&) -> tui::Msg {
                 HistoryLoadedMsg msg{.cluster_id = id, .generation = generation};
                 if (!store) return msg;
                 auto snapshots = store->Load(id, since);
                 if (!snapshots) {
                   msg.err = snapshots.error();
                   return msg;
                 }
                 msg.points = buildHistoryPoints(*snapshots);
                 msg.count = snapshots->size();
                 return msg;
               });
}

Cmds appendHistoryCmd(const MonitorModel& m, history::NetworkSnapshot snapshot) {
  return named(kCmdAppendHistory,
               [store = m.history_store, id = m.cluster.id,
                snapshot = std::move(snapshot)](const base::Context&) -> tui::Msg {
                 // A stored line changes nothing on screen: only a failure
                 // has a message.
                 if (!store) return {};
                 auto st = store->Append(id, snapshot);
                 if (st) return {};
                 return HistoryAppendMsg{.err = st.error()};
               });
}

Cmds fetchVMAlertCmd(const MonitorModel& m) {
  cluster::Service* svc = m.svc;
  return named(kCmdVMCheck,
               [svc, id = m.cluster.id, generation = m.generation,
                hold = commandToken(m)](const base::Context& ctx) -> tui::Msg {
                 VmAlertMsg msg{.cluster_id = id, .generation = generation};
                 if (base::trimSpace(id).empty() || svc == nullptr) return msg;
                 auto limited = base::Context::withTimeout(ctx, kVMCheckTimeout);
                 auto warnings = vmAlertWarnings(*svc, limited, id);
                 if (warnings) {
                   msg.warnings = std::move(*warnings);
                 } else {
                   msg.err = warnings.error();
                 }
                 return msg;
               });
}

Cmds spinnerTickCmd() {
  return {std::string(kCmdSpinner), tui::tick(kSpinnerEvery, SpinnerTickMsg{})};
}

void applyHistorySnapshot(MonitorModel& m, const history::NetworkSnapshot& snapshot) {
  appendHistorySnapshot(m.history, snapshot, m.history_range, m.now());
}

void switchNode(MonitorModel& m, std::optional<cluster::Cluster> node) {
  ++m.generation;
  m.has_cluster = node.has_value();
  m.cluster = node ? std::move(*node) : cluster::Cluster{};
  m.has_stats = false;
  m.stats = {};
  m.last_err.reset();
  m.loading = false;
  m.runtime.reset();
  m.history.clear();
  m.page = 1;
  m.cursor = 0;
  m.pinned_iface.clear();
}

}  // namespace tarvik::monitor

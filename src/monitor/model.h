// The monitor's whole state and the messages that its asynchronous commands
// and timers deliver. The model lives inside the program loop: init, update
// and view run on the loop's thread one message at a time, so it needs no
// lock. Commands never touch the model: each captures copies (or shared
// handles) of what it needs and yields one message.
//
// Results of node work carry the node's id and the generation of the node
// selection they were started for: a node change raises the generation, so
// a result of the previous node arriving late is dropped (no rates, no
// history point, no file line, no VM lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/agent_link.h"
#include "cluster/model.h"
#include "history/network_store.h"
#include "monitor/live_cmd_state.h"
#include "monitor/live_fleet_state.h"
#include "monitor/net_history.h"
#include "monitor/net_view_cache.h"
#include "monitor/runtime.h"
#include "monitor/settings_file.h"
#include "monitor/ssh_state.h"
#include "monitor/usage_state.h"
#include "tui/layout.h"

namespace tarvik::cluster {
class Service;
}

namespace tarvik::monitor {

class CommandTracker;
class ShellEscapeJob;

// The node list view's registry read (refreshNodeList in views.h), taken on
// entering the view and after each agent read and console line rather than
// at every frame.
struct NodeListCache {
  std::vector<cluster::Cluster> clusters;  // sorted by lower-cased name
  std::string active_id;
  std::optional<base::Error> err;  // the read failed
};

enum class View : int {
  overview = 0,
  clusters = 1,  // the node list
  network = 2,
  settings = 3,
  docs = 4,
  usage = 5,
  live = 6,
};

enum class InputMode : int {
  none = 0,
  search = 1,         // network search
  lock_password = 2,  // new lock password, first entry
  lock_confirm = 3,   // new lock password, confirmation
};

// The registry's node record the monitor shows; named "(none)" when the
// monitor starts without an active node.
inline constexpr std::string_view kNoClusterName = "(none)";

struct MonitorModel {
  // The entry's service; every registry read and agent call goes through
  // it. Outlives the model. Null only in tests that need no registry.
  cluster::Service* svc = nullptr;
  // The clock of every time the model takes (history points, VM check
  // time, ranges). Defaults to the service's clock.
  std::function<base::Time()> now;
  // Keeps count of the commands that use `svc` (commands.h); may be null.
  std::shared_ptr<CommandTracker> tracker;
  // The refresh reads' kept connection to the active node's agent (a
  // change of node or pin opens a new one).
  std::shared_ptr<cluster::AgentLink> agent_link = std::make_shared<cluster::AgentLink>();

  cluster::Cluster cluster;
  bool has_cluster = false;
  // Raised at every change of active node; results of an older one are
  // dropped.
  std::uint64_t generation = 0;
  base::Duration interval = std::chrono::seconds(2);
  MonitorRuntime runtime;
  IfaceHistory history;
  // The network view's figures of `history`, kept between frames (views
  // are drawn from a const model). Keyed on the points' content, so copies
  // of the model and direct changes of `history` stay correct.
  mutable NetworkViewCache network_cache;
  // The "Tips & Activity" sidebar as last drawn: most frames leave it as it
  // was.
  mutable tui::KeptPanel sidebar_panel;
  // The monitor's own network history store (null: history is neither
  // loaded nor stored).
  std::shared_ptr<const history::NetworkStore> history_store;
  HistoryRange history_range;

  View view = View::overview;
  InputMode input_mode = InputMode::none;
  std::string input_buf;
  std::string search_term;
  std::string status_msg;  // set through setStatus

  // The console (docked or full screen).
  bool term_mode = false;
  bool term_full = false;
  std::vector<std::string> term_lines;    // console output lines
  int term_scroll = 0;                    // lines scrolled back from the newest
  std::string term_partial;               // the line being edited
  int term_cursor = 0;                    // in code points
  std::vector<std::string> term_history;  // lines entered, secrets masked
  int term_hist_pos = -1;                 // -1: no history entry selected
  std::string term_draft;                 // the line set aside while browsing
  std::string term_cont;                  // fragments of a line ended with "\"
  std::string term_last_submit;           // the repeat guard's last line
  base::Time term_last_submit_at;
  // The shell escape in flight, if any: esc ends its process group.
  std::shared_ptr<ShellEscapeJob> term_shell;
  bool term_busy = false;
  std::uint64_t term_exec_seq = 0;
  std::uint64_t term_exec_active = 0;  // id of the run in flight, 0 for none
  int think_frame = 0;
  bool spinner_active = false;
  base::Time spinner_start;

  // Lines scrolled in the body of the frame.
  int content_scroll = 0;

  std::string settings_path;
  int settings_cursor = 0;
  int docs_scroll = 0;
  cluster::Telegram telegram;
  bool telegram_syncing = false;
  // The program started as the bot worker; empty: this one (tests point it
  // at a stand-in).
  std::string bot_worker_executable;

  bool locker_enabled = false;
  std::string locker_hash;  // trimmed
  std::string lock_input;
  std::string lock_err;
  bool locked = false;         // the lock screen is shown and takes every key
  std::string locker_pending;  // first entry of a new lock password

  // Network view navigation.
  int page = 1;
  int page_size = 8;
  int cursor = 0;
  GraphMetric metric = GraphMetric::total;
  std::string pinned_iface;

  // Usage and live fleet views.
  UsageState usage;
  LiveFleetState live;

  agentapi::StatsResponse stats;  // the last successful sample
  bool has_stats = false;         // `stats` holds a sample of the active node
  std::optional<base::Error> last_err;
  bool loading = false;  // an agent read is in flight
  // The cycle number of the armed refresh timer; a tick of another cycle is
  // stale and dropped, so extra reads (r, console results) never leave a
  // second timer cycle running.
  std::uint64_t tick_seq = 0;

  NodeListCache node_list;

  int width = 120;
  int height = 40;

  bool ssh_mode = false;         // the embedded shell is shown
  SSHState ssh;                  // its session, emulator and scrollback
  bool privacy_mode = false;     // the whole frame is masked
  bool live_cmd_active = false;  // the live plugin view is open
  LiveCmdState live_cmd;         // its command, output and cadence
};

// Trims the text into the status line.
void setStatus(MonitorModel& m, std::string_view text);
// Saves the interval, page size and history range label to the model's
// settings file; succeeds without writing when it has no path.
[[nodiscard]] base::Status saveTUISettings(const MonitorModel& m);
// Takes the registry's lock settings: on or off, and the trimmed hash.
void applyLocker(MonitorModel& m, const cluster::Locker& locker);
// The model's clock, or the system clock in a model without one.
[[nodiscard]] base::Time modelNow(const MonitorModel& m);
// A token of the model's command tracker for a command that uses the
// service (null without a tracker).
[[nodiscard]] std::shared_ptr<void> commandToken(const MonitorModel& m);

// Messages.

// One agent read of the node `cluster_id` in `generation`.
struct MonitorStatsMsg {
  std::string cluster_id;
  std::uint64_t generation = 0;
  agentapi::StatsResponse stats;
  std::optional<base::Error> err;
};

// The refresh timer of cycle `seq`.
struct MonitorTickMsg {
  std::uint64_t seq = 0;
};

struct HistoryLoadedMsg {
  std::string cluster_id;
  std::uint64_t generation = 0;
  IfaceHistory points;
  std::size_t count = 0;  // snapshots read
  std::optional<base::Error> err;
};

struct HistoryAppendMsg {
  std::optional<base::Error> err;
};

struct VmAlertMsg {
  std::string cluster_id;
  std::uint64_t generation = 0;
  std::vector<std::string> warnings;
  std::optional<base::Error> err;
};

struct SpinnerTickMsg {};

// The end of one console run.
struct ConsoleExecResultMsg {
  std::uint64_t id = 0;
  std::string command;
  std::string output;
  int exit_code = 0;
};

}  // namespace tarvik::monitor

// The monitor's init and update: the refresh cycle (agent read, rates,
// in-memory and stored network history, VM check), the spinner tick, the
// window size, the routing of keys and what follows every console line.
// Both run on the loop's thread and change the model in place; slow work is
// returned as commands that capture what they need.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"
#include "tui/program.h"

namespace tarvik::monitor {

// The command names update uses (see Cmds).
inline constexpr std::string_view kCmdTick = "tick";
inline constexpr std::string_view kCmdFetchStats = "fetchStats";
inline constexpr std::string_view kCmdLoadHistory = "loadHistory";
inline constexpr std::string_view kCmdAppendHistory = "appendHistory";
inline constexpr std::string_view kCmdVMCheck = "vmCheck";
inline constexpr std::string_view kCmdSpinner = "spinner";
inline constexpr std::string_view kCmdQuit = "quit";

// Time limit of one VM check and the age after which a read starts another.
inline constexpr auto kVMCheckTimeout = std::chrono::seconds(12);
inline constexpr auto kVMCheckEvery = std::chrono::seconds(30);
inline constexpr auto kSpinnerEvery = std::chrono::milliseconds(200);

// With an active node the first read and the history load; without one the
// refresh cycle, whose ticks then only read the lock.
[[nodiscard]] Cmds init(MonitorModel& m);
// Any message; unknown ones change nothing.
[[nodiscard]] Cmds update(MonitorModel& m, const tui::Msg& msg);
// Messages update takes without any change of the model: a history line
// stored without error, and a tick of a cycle a later read replaced.
// (Every refresh brings one of each; they need no new frame.)
[[nodiscard]] bool leavesModelAsItIs(const MonitorModel& m, const tui::Msg& msg);

// Commands. Each one that uses the service holds a token of the model's
// tracker while it lives.
[[nodiscard]] Cmds nextTickCmd(MonitorModel& m);  // arms the one refresh cycle
[[nodiscard]] Cmds fetchStatsCmd(const MonitorModel& m);
[[nodiscard]] Cmds loadHistoryCmd(const MonitorModel& m);
[[nodiscard]] Cmds appendHistoryCmd(const MonitorModel& m, history::NetworkSnapshot snapshot);
[[nodiscard]] Cmds fetchVMAlertCmd(const MonitorModel& m);
[[nodiscard]] Cmds spinnerTickCmd();

// Starts a read (loading on) unless one is in flight.
[[nodiscard]] Cmds startRead(MonitorModel& m);
// Adds one point per interface sample of the snapshot.
void applyHistorySnapshot(MonitorModel& m, const history::NetworkSnapshot& snapshot);
// A new active node (or none): raises the generation and clears the node's
// figures, rates, history, error and network navigation.
void switchNode(MonitorModel& m, std::optional<cluster::Cluster> node);

// Keys (keys.cpp). handleKey takes every key while the lock screen is not
// shown: the modes that own the keyboard, the global keys, the view's keys.
[[nodiscard]] Cmds handleKey(MonitorModel& m, const tui::Key& key);
// The one-line input of the network search and the lock password setup.
void handleInputKey(MonitorModel& m, const tui::Key& key);
void moveCursor(MonitorModel& m, int delta);
void changePage(MonitorModel& m, int delta);
void toggleIfacePin(MonitorModel& m);
void snapToPinnedIface(MonitorModel& m);
void clampNetworkNav(MonitorModel& m);
// ceil(rows / size), at least 1; a size of zero or less counts as 8.
[[nodiscard]] int pageCount(std::size_t rows, int page_size);
void cycleIface(MonitorModel& m, int step);
[[nodiscard]] GraphMetric nextMetric(GraphMetric g);
[[nodiscard]] GraphMetric prevMetric(GraphMetric g);
// The rows of the network table for the model (networkRows of its fields).
[[nodiscard]] std::vector<NetworkRow> modelNetworkRows(const MonitorModel& m);

}  // namespace tarvik::monitor

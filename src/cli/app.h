// The command-line application: the process entry, the two global options,
// the root dispatcher with its lock guard, the dashboard words and the
// `cluster` dispatcher. Every handler writes only to the App's two streams
// and returns its exit code (0 success, 1 failure, 2 usage error); only Main
// ends the process, so the in-process runner can dispatch line after line.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "cli/command_exec.h"
#include "cli/entry_points.h"
#include "cluster/model.h"
#include "cluster/service.h"

namespace tarvik::cli {

using Words = std::vector<std::string>;

class StopSignals;

// What the dashboard words hand to the monitor.
struct monitorOptions {
  base::Duration Interval{};
  std::string Iface;
  cluster::AlertPolicy Policy;
  std::string InitialView;  // "overview", "network" or "clusters"
};

// The command `words` name, as its failures do: "exec" for `cluster exec`,
// "config export"; without options or values.
std::string commandName(const Words& words);

class App {
 public:
  // `out` receives results, `err` errors, usage lines and warnings.
  App(std::ostream& out, std::ostream& err) : out(out), err(err) {}

  // Global options, then the root dispatcher with interactivity allowed.
  int Run(const Words& args);
  int runRootCommand(const Words& words, const std::string& config, bool json, bool interactive);

  // The lock guard: the exit code and whether the command is refused.
  std::pair<int, bool> guardLocker(const std::string& config, const std::string& word);

  int runDashboard(const std::string& name, const Words& words, const std::string& config,
                   bool json, const std::string& view);
  int runCluster(const Words& words, const std::string& config, bool json);

  void printRootHelp();
  void printRootHelp(std::ostream& to);
  void printClusterHelp();
  void printBotHelp();
  void printBotTelegramHelp();

  // Both pass through the output gate (base::GateStreamBuf) wherever an App
  // is made for a command, so no handler can print an escape of its own.
  std::ostream& out;
  std::ostream& err;
  // The process's standard output and error themselves, ungated: set by
  // Main alone, for an interactive shell whose bytes are the remote
  // terminal's own; null in the in-process runner and in tests.
  std::ostream* terminal_out = nullptr;
  std::ostream* terminal_err = nullptr;
  // The process's standard output and error as descriptors, where each is
  // a byte sink (a file or a pipe, no terminal): set by Main alone, for
  // content that flows there as it comes (`cluster exec`); -1 otherwise,
  // and always in the in-process runner and in tests.
  int result_fd = -1;
  int error_fd = -1;
  // The process's stop-signal watch, set by Main alone: a step that is
  // better finished than cut holds a second stop off with it.
  StopSignals* stop_signals = nullptr;
  // The command Run was given, as its failures name it ("exec", "list"),
  // for a result stream that fails once the command is over.
  std::string command_name;
  // The channel of the line: the in-process runner's, the terminal for the
  // command the process was started with.
  Channel channel = Channel::terminal;
  // Whether the in-process runner runs this line, and whether the line
  // answers `bot telegram run` as the chat does (ScopedCommandOptions).
  bool in_process = false;
  bool block_bot_run = false;
  // Whether the line is stored work (a task's command, a runbook's step),
  // whoever made it (ScopedCommandOptions::storedWork).
  bool stored_work = false;
  // Whether `cluster stats` without --once prints one snapshot on this line.
  bool force_stats_once = false;
  // The channel gate (channel_gate.h) on the command as the dispatcher
  // resolved it: reports the refusal and is true (the caller returns 2)
  // when this line's channel may not run it.
  [[nodiscard]] bool refusedOn(std::string_view command, std::string_view option = {},
                               bool foreign_record = false);
  // The first word of a family's line as its dispatcher reads it, once the
  // gate has answered for the command it names: nothing when this line's
  // channel may not run it (the refusal is reported, the caller returns
  // 2); "" when the family has no such word (command_words.h), which no
  // dispatcher reads as a command, so it answers that the word is unknown
  // on every channel and a word the table lacks never reaches a handler.
  [[nodiscard]] std::optional<std::string> gatedWord(std::string_view family,
                                                     std::string_view word);
  // The same decision, unreported: whether this line's channel may run it.
  [[nodiscard]] bool mayRun(std::string_view command, std::string_view option = {}) const;
  // Whether a stored record of this origin is this line's channel's own to
  // change (channel_gate.h).
  [[nodiscard]] bool ownsRecord(std::string_view origin) const;
  // Stored text that may hold a command line (a task's or a step's command,
  // a change's details, a log line) as it is shown: with secrets masked
  // (base::maskSecrets) on every channel. The store keeps what it must run.
  [[nodiscard]] std::string readable(std::string_view text) const;
  // Where a command writes the files it names by itself (a graph, a p95
  // chart and report when no --out is given): blank for the working
  // directory; a private directory of its own for a line of the chat.
  std::string output_dir;
  // The path of such a file of that name.
  [[nodiscard]] std::string defaultOutputPath(std::string name) const;
  // The entries of the layers above this one; empty in the in-process runner
  // (which refuses the dashboard words anyway) and in src/cli's tests.
  EntryPoints entries;
  // The store openStore handed out last and its registry path: the lock
  // guard and the command share it, and with it one read of the registry.
  std::optional<std::pair<std::string, cluster::Store>> opened_store;

  // Handlers of the `cluster` family: the service, the words after the
  // sub-word, the --json switch.
  using ClusterHandler = int (App::*)(cluster::Service&, const Words&, bool);

  int runClusterConnect(cluster::Service& service, const Words& words, bool json);
  int runClusterCurrent(cluster::Service& service, const Words& words, bool json);
  int runClusterUse(cluster::Service& service, const Words& words, bool json);
  int runClusterDisconnect(cluster::Service& service, const Words& words, bool json);
  int runClusterSetAuth(cluster::Service& service, const Words& words, bool json);
  int runClusterList(cluster::Service& service, const Words& words, bool json);
  int runClusterShow(cluster::Service& service, const Words& words, bool json);
  int runClusterStats(cluster::Service& service, const Words& words, bool json);
  int runClusterSoftware(cluster::Service& service, const Words& words, bool json);
  int runClusterBackup(cluster::Service& service, const Words& words, bool json);
  int runBackupTargets(cluster::Service& service, const Words& words, bool json);
  int runBackupPlans(cluster::Service& service, const Words& words, bool json);
  int runClusterRepoTunnel(cluster::Service& service, const Words& words, bool json);
  void printRepoTunnelHelp();
  int runClusterAlert(cluster::Service& service, const Words& words, bool json);
  int runClusterOpenSSH(cluster::Service& service, const Words& words, bool json);
  int runClusterExec(cluster::Service& service, const Words& words, bool json);
  int runClusterPing(cluster::Service& service, const Words& words, bool json);
  int runClusterBootstrap(cluster::Service& service, const Words& words, bool json);
  int runClusterAgent(cluster::Service& service, const Words& words, bool json);
  int runClusterRunbook(cluster::Service& service, const Words& words, bool json);
  int runClusterSchedule(cluster::Service& service, const Words& words, bool json);
  int runClusterUsage(cluster::Service& service, const Words& words, bool json);
  int runClusterTraffic(cluster::Service& service, const Words& words, bool json);
  int runClusterGraph(cluster::Service& service, const Words& words, bool json);
  int runClusterP95(cluster::Service& service, const Words& words, bool json);

  int runClusterTag(cluster::Service& service, const Words& words, bool json);
  int runClusterKVMTag(cluster::Service& service, const Words& words, bool json);
  int runClusterSLO(cluster::Service& service, const Words& words, bool json);
  int runClusterCapacity(cluster::Service& service, const Words& words, bool json);
  int runClusterDrift(cluster::Service& service, const Words& words, bool json);
  int runClusterDriftAck(cluster::Service& service, const Words& words);
  int runClusterDriftBaseline(cluster::Service& service, const Words& words, bool json);
  int runClusterVMAlert(cluster::Service& service, const Words& words, bool json);
  int runClusterAlertRouting(cluster::Service& service, const Words& words, bool json);
  int runClusterRunbookTrigger(cluster::Service& service, const Words& words, bool json);
  int runClusterChangeHistory(cluster::Service& service, const Words& words, bool json);
  int runClusterReport(cluster::Service& service, const Words& words, bool json);

  int runClusterMonitor(cluster::Service& service, const std::string& selector,
                        const monitorOptions& options);
  int runLocker(const Words& words, const std::string& config, bool json);
  int runBot(const Words& words, const std::string& config, bool json);
  int runConfig(const Words& words, const std::string& config);
  int runConfigExport(const Words& words, const std::string& config);
  int runConfigImport(const Words& words, const std::string& config);
  int runExplain(const Words& words);

  // Handlers that come with later work answer this way meanwhile.
  int notAvailable(std::string_view what);
};

// The REPO-GW cell: the proxy without its scheme, "enabled" when blank.
[[nodiscard]] std::string repoTunnelDisplay(std::string_view proxy);

// Builds the App on standard output and standard error, each behind the
// output gate that lets out only text and the colour roles' SGR, with the
// given entries, runs the arguments after the program name and ends the process
// with the command's exit code.
[[noreturn]] void Main(int argc, char** argv, EntryPoints entries = {});

// The Store for the registry path (the App's earlier one for the same
// path); prints "init config store: %v" and returns nothing on error.
std::optional<cluster::Store> openStore(App& app, const std::string& config);
// A Service on openStore with the network history store attached; null on
// error.
std::unique_ptr<cluster::Service> openService(App& app, const std::string& config);

// Every value split at ",", each piece trimmed; empty pieces and repeats
// dropped, first order kept.
[[nodiscard]] std::vector<std::string> normalizeCLIPathList(const std::vector<std::string>& values);

}  // namespace tarvik::cli

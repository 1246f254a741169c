// Service: the one road from commands, the monitor and the bot to the
// registry and the nodes. It keeps no registry data: every operation loads
// the registry, finds the node, changes a copy, puts it back and saves the
// whole registry, returning the copy. It pools only SSH connections.
//
// Every change is one read-modify-write under the registry's lock
// (updateRegistry), never held across a network call: an operation that
// probes first applies its result to a fresh load inside the lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/agent_client.h"
#include "cluster/agent_deploy.h"
#include "cluster/agent_versions.h"
#include "cluster/backup.h"
#include "cluster/drift.h"
#include "cluster/export.h"
#include "cluster/interactive_shell.h"
#include "cluster/locker.h"
#include "cluster/model.h"
#include "cluster/p95.h"
#include "cluster/registration.h"
#include "cluster/remote.h"
#include "cluster/repo_tunnel.h"
#include "cluster/runbook.h"
#include "cluster/scheduler.h"
#include "cluster/slo_capacity.h"
#include "cluster/software.h"
#include "cluster/store.h"
#include "cluster/transport.h"
#include "cluster/usage.h"
#include "cluster/vm_alerts.h"
#include "history/range.h"

namespace tarvik::history {
class NetworkStore;
}

namespace tarvik::cluster {

inline const base::Error ErrNoActiveClusterSelected =
    base::Error::sentinel("no active cluster selected");
inline const base::Error ErrClusterNotFound = base::Error::sentinel("cluster not found");

// A pooled SSH connection kept for a node's tunnelled agent requests.
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  virtual void close() = 0;
};

// One line of the change log.
struct ChangeRecord {
  Time at;
  std::string action;
  std::string target;
  std::string details;
  bool operator==(const ChangeRecord&) const = default;
};
[[nodiscard]] base::Status readJson(base::json::Value v, ChangeRecord& out, std::string_view key);
void writeJson(base::JsonWriter& w, const ChangeRecord& value);

struct FoundCluster {
  std::size_t index = 0;
  Cluster cluster;
};

struct ClusterList {
  std::vector<Cluster> clusters;  // sorted by lower-cased name
  std::string active_id;          // as stored, even when it names no node
};

class Service {
 public:
  // `store` may be absent: then only DataDir, ConfigPath and the lock audit
  // work. The clock stamps every time the service writes.
  explicit Service(std::optional<Store> store,
                   std::shared_ptr<const base::Clock> clock = std::make_shared<base::SystemClock>());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void AttachNetworkStore(std::shared_ptr<history::NetworkStore> store) {
    network_store_ = std::move(store);
  }
  // The attached history store, or null.
  std::shared_ptr<history::NetworkStore> NetworkStore() const { return network_store_; }

  // The directory of the registry file; "." without a store.
  std::string DataDir() const;
  // The registry path; "" without a store.
  std::string ConfigPath() const;
  // The store, or null when the service has none.
  const Store* store() const { return store_ ? &*store_ : nullptr; }
  // Now, in UTC.
  Time now() const { return clock_->now().utc(); }

  [[nodiscard]] base::Result<Registry> load() const;
  // The registry for reading only, without a copy (Store::LoadShared).
  [[nodiscard]] base::Result<std::shared_ptr<const Registry>> view() const;
  // Store::Update: the one way to change the registry.
  [[nodiscard]] base::Result<Registry> updateRegistry(
      const std::function<base::Status(Registry&)>& change) const;

  // Nodes.
  [[nodiscard]] base::Result<ClusterList> List() const;
  [[nodiscard]] base::Result<Cluster> Current() const;
  [[nodiscard]] base::Result<Cluster> Get(std::string_view selector) const;
  [[nodiscard]] base::Result<Cluster> Use(std::string_view selector) const;

  // Alert thresholds.
  [[nodiscard]] base::Result<AlertPolicy> GetAlertPolicy(std::string_view selector) const;
  [[nodiscard]] base::Result<Cluster> SetAlertPolicy(std::string_view selector,
                                                     const AlertPolicy& policy) const;
  // One read-modify-write of the node's policy under the registry lock
  // (policies.cpp): `edit` changes the stored policy with its defaults
  // filled, what it leaves is stored normalised. Two edits of different
  // fields at once both stay.
  [[nodiscard]] base::Result<Cluster> EditAlertPolicy(
      std::string_view selector, const std::function<void(AlertPolicy&)>& edit) const;

  // Telegram settings.
  [[nodiscard]] base::Result<Telegram> GetTelegram() const;
  [[nodiscard]] base::Result<Telegram> SetTelegram(const Telegram& settings) const;
  [[nodiscard]] base::Result<Telegram> DisableTelegram() const;
  // Switches the settings as stored now on or off, in one registry update;
  // on needs them complete (SetTelegram's errors), off is DisableTelegram.
  [[nodiscard]] base::Result<Telegram> SetTelegramEnabled(bool enabled) const;

  // The user's lock. Each operation reads the registry afresh; the session
  // and audit files sit beside the registry (locker.h).
  // The stored Locker, normalised; writes nothing.
  [[nodiscard]] base::Result<Locker> GetLocker() const;
  // Trims the password (4 to 72 bytes), stores its bcrypt hash, switches the
  // lock on and issues a 6-hour session. While the lock is engaged (on, no
  // valid session) it needs the current password, as UnlockLocker checks
  // it: a wrong or missing one fails with "invalid locker password",
  // audited as "locker_set_password_failed" "invalid password", and
  // changes nothing.
  [[nodiscard]] base::Result<Locker> SetLockerPassword(
      std::string_view password, std::string_view current_password = {}) const;
  // On needs a stored password and keeps any live session; off removes it.
  // Off, while the lock is engaged, needs the current password as
  // SetLockerPassword does (audited as "locker_set_enabled_failed").
  [[nodiscard]] base::Result<Locker> SetLockerEnabled(bool enabled,
                                                      std::string_view current_password = {}) const;
  // Checks the password exactly as given and issues a 6-hour session.
  // Succeeds without writing anything while the lock is off.
  [[nodiscard]] base::Status UnlockLocker(std::string_view password) const;
  // Ends the current session; does not read the registry.
  [[nodiscard]] base::Status LockNow() const;
  // Whether the lock is engaged. Fails closed: an error means the caller
  // must treat the lock as engaged. Off reads no session file.
  [[nodiscard]] base::Result<LockerStatus> IsLocked() const;
  // Appends one audit line when the service has a store; errors are dropped.
  void AuditLocker(std::string_view event, std::string_view detail) const;

  // Export and import (export.h).
  // Writes the passphrase-encrypted bundle of the whole registry and the key
  // files it names to `output_path` (base::fs::writeNamedFile: a file there
  // is replaced whole, a device or a FIFO written, a link's target used).
  [[nodiscard]] base::Status Export(std::string_view output_path,
                                    std::string_view passphrase) const;
  // Reads a bundle, restores its key files into "imported-files" of the data
  // directory and merges the registry in ("merge" or "") or replaces the
  // local registry with it ("replace").
  [[nodiscard]] base::Result<ImportSummary> Import(std::string_view input_path,
                                                   std::string_view passphrase,
                                                   std::string_view mode) const;

  // The change log ("history/changes.log" in the data directory); secret
  // option values in `details` are written masked (base::maskSecrets).
  [[nodiscard]] base::Status AppendChange(std::string_view action, std::string_view target,
                                          std::string_view details) const;
  // Oldest first; with limit > 0 only the last `limit`. Nothing (rather
  // than an empty list) when the log file does not exist.
  [[nodiscard]] base::Result<std::optional<std::vector<ChangeRecord>>> ListChanges(
      std::int64_t limit) const;

  // Node tags and VM tags.
  [[nodiscard]] base::Result<Cluster> AddClusterTags(std::string_view selector,
                                                     const StringList& tags) const;
  [[nodiscard]] base::Result<Cluster> RemoveClusterTags(std::string_view selector,
                                                        const StringList& tags) const;
  [[nodiscard]] base::Result<Cluster> AddKVMTag(std::string_view selector, std::string_view vm,
                                                const StringList& tags) const;
  [[nodiscard]] base::Result<Cluster> RemoveKVMTag(std::string_view selector, std::string_view vm,
                                                   const StringList& tags) const;
  [[nodiscard]] base::Result<std::map<std::string, StringList>> ListKVMTags(
      std::string_view selector, std::string_view vm_filter) const;

  // Node registration, credential changes and removal (registration.h).
  struct ConnectResult {
    Cluster cluster;
    SSHProbeResult probe;
  };
  // Validates, probes (unless SkipCheck), refuses duplicates, saves and
  // makes the node active. After the probe, a failure still carries the
  // probe result in `probe_out`.
  [[nodiscard]] base::Result<ConnectResult> Connect(const base::Context& ctx, const ConnectOptions& o,
                                                    SSHProbeResult* probe_out = nullptr);
  [[nodiscard]] base::Result<Cluster> UpdateAuth(std::string_view selector, const UpdateAuthOptions& o);
  [[nodiscard]] base::Result<Cluster> Disconnect(std::string_view selector);

  // SSH access.
  // An authenticated connection to the node, owned by the caller. Blank
  // overrides count as absent. When known_hosts does not list the host yet
  // (and the node is not insecure) its key is learnt and the dial made once
  // more; a changed or revoked key is never learnt.
  [[nodiscard]] base::Result<SSHClient> dialSSH(const base::Context& ctx,
                                                std::string_view password_override,
                                                std::string_view passphrase_override,
                                                const Cluster& c) const;
  // One attempt, without learning. A deadline met by the dial names the
  // node and the step: "ssh n3 (10.0.0.3:22): handshake: no reply in 30s".
  [[nodiscard]] base::Result<SSHClient> dialSSHOnce(const base::Context& ctx,
                                                    std::string_view password_override,
                                                    std::string_view passphrase_override,
                                                    const Cluster& c) const;
  // Whether the node is in the registry (connect probes one that is not
  // yet), which decides whether a way out is set-auth or connect.
  [[nodiscard]] bool isSaved(const Cluster& c) const;
  // Accept-all when insecure (known_hosts untouched), else the trust of
  // ~/.ssh/known_hosts, which is created when missing.
  [[nodiscard]] base::Result<net::ssh::HostKeyPolicy> hostKeyCallback(bool insecure) const;
  // Learns the node's host key into known_hosts (no credential is sent).
  [[nodiscard]] base::Status ensureKnownHostEntry(const base::Context& ctx,
                                                  const Cluster& c) const;
  // The node's pooled connection, shared: callers never close it. Dialled
  // on first need (outside the pool lock) and replaced when the node's
  // credential fingerprint changes.
  [[nodiscard]] base::Result<SSHClient> acquireTunnelClient(const base::Context& ctx,
                                                            const Cluster& c);
  // Dials (8 s at most) and reports reachability; never fails.
  [[nodiscard]] SSHProbeResult probeSSH(const base::Context& ctx,
                                        std::string_view password_override,
                                        std::string_view passphrase_override,
                                        const Cluster& c) const;
  // probeSSH of the selected node; only the lookup can fail.
  [[nodiscard]] base::Result<SSHProbeResult> ProbeSSH(const base::Context& ctx,
                                                      std::string_view selector,
                                                      std::string_view password_override,
                                                      std::string_view passphrase_override) const;
  // Runs a trimmed, non-empty command on the selected node over a
  // connection of its own; "empty remote command" for a blank one. The
  // context's deadline met by the command reads "no result within <the
  // time it was given>" (still ErrDeadlineExceeded), and what the stop did
  // on the node after it. The output is held as `limit` says, and a
  // stopped command left as `stop` says (runRemoteCommand).
  [[nodiscard]] base::Result<std::string> RunRemoteShell(
      const base::Context& ctx, std::string_view selector, std::string_view command,
      OutputLimit limit = kRunOutput, RemoteStop stop = RemoteStop::end) const;
  // Drops the node's pooled SSH connection, if any, and closes it outside
  // the pool lock.
  void CloseTunnelClient(const std::string& cluster_id);

  // Interactive shells.
  // The pass-through shell on the selected node over a connection of its
  // own (interactive_shell.h), returning when the shell ends: no error for
  // any exit status. Errors: the lookup's, "ssh dial: %w", "ssh session:
  // %w", "ssh pty: %w", "ssh start: %w" / "ssh shell: %w", the context's
  // error once it ended (after the remote side was sent "HUP"), or the
  // connection's failure. All output has reached the sinks on return.
  [[nodiscard]] base::Status OpenInteractiveShell(const base::Context& ctx,
                                                  std::string_view selector,
                                                  const InteractiveShellOptions& o) const;
  // The same on a node the caller has already looked up.
  [[nodiscard]] base::Status OpenInteractiveShell(const base::Context& ctx, const Cluster& node,
                                                  const InteractiveShellOptions& o) const;
  // An embedded shell (login shell on a pseudo-terminal) on the selected
  // node; the context bounds only the dial and the channel's opening.
  // Errors as OpenInteractiveShell's setup.
  [[nodiscard]] base::Result<std::shared_ptr<InteractiveSession>> StartInteractiveShell(
      const base::Context& ctx, std::string_view selector, int cols, int rows,
      std::string_view term) const;

  // The package-repository tunnel (repo_tunnel.h). Each runs one script on
  // the selected node; a failure is the remote cause and the trimmed output.
  // Enable and disable then record the node's repo_tunnel state (a failure
  // to record is not reported); install and status record nothing. An
  // install whose context ends while the wrapper runs (unless it keeps the
  // tunnel) runs the disable script within a clean-up limit of its own; when
  // that fails, the error says the tunnel may still be on and how to turn
  // it off.
  [[nodiscard]] base::Result<std::string> RepoTunnelEnable(const base::Context& ctx,
                                                           std::string_view selector,
                                                           const RepoTunnelOptions& o);
  [[nodiscard]] base::Result<std::string> RepoTunnelDisable(const base::Context& ctx,
                                                            std::string_view selector,
                                                            const RepoTunnelOptions& o);
  [[nodiscard]] base::Result<std::string> RepoTunnelInstall(const base::Context& ctx,
                                                            std::string_view selector,
                                                            const RepoTunnelOptions& o);
  [[nodiscard]] base::Result<std::string> RepoTunnelStatus(const base::Context& ctx,
                                                           std::string_view selector);
  // Stores the three values and updated_at on the node, under the registry lock.
  [[nodiscard]] base::Status updateRepoTunnelState(std::string_view selector, bool enabled,
                                                   std::string_view proxy,
                                                   std::string_view source);

  // Backups (backup.h). Selectors are trimmed and match an id or a name
  // without regard to case; every change takes the registry lock and adds
  // a change record.
  [[nodiscard]] base::Result<std::vector<BackupTarget>> BackupListTargets() const;
  [[nodiscard]] base::Result<std::vector<BackupPlan>> BackupListPlans() const;
  [[nodiscard]] base::Result<BackupTarget> BackupAddTarget(BackupTarget t) const;
  // `may_remove`, when given, is asked about the selected target (or
  // plan, below) under the registry lock; its failure keeps it.
  [[nodiscard]] base::Result<BackupTarget> BackupRemoveTarget(
      std::string_view selector,
      const std::function<base::Status(const BackupTarget&)>& may_remove = {}) const;
  // Proves access (SFTP: makes and lists the base directory; S3: the
  // bucket exists) and returns the target's URL.
  [[nodiscard]] base::Result<std::string> BackupTestTarget(const base::Context& ctx,
                                                           std::string_view selector) const;
  [[nodiscard]] base::Result<BackupPlan> BackupAddPlan(BackupPlan p) const;
  [[nodiscard]] base::Result<BackupPlan> BackupRemovePlan(
      std::string_view selector,
      const std::function<base::Status(const BackupPlan&)>& may_remove = {}) const;
  // Streams the plan's paths from its node into a private local file,
  // uploads it to the plan's target and records the outcome on the plan.
  // The plan is selected by id or name as given (not trimmed).
  [[nodiscard]] base::Result<BackupRunResult> BackupRunPlan(const base::Context& ctx,
                                                            std::string_view selector) const;

  // Software detection and tool plugins.
  // Probes the node over a connection of its own (closed on return) and
  // parses the answer with the current time; touches no registry. The
  // overrides are for this dial only.
  [[nodiscard]] base::Result<SoftwareInfo> probeSoftware(const base::Context& ctx,
                                                         std::string_view password_override,
                                                         std::string_view passphrase_override,
                                                         const Cluster& c) const;
  // Probes the selected node and stores the new record (and updated_at).
  // Nothing is saved on any failure; a save by another process between the
  // load and the save is overwritten.
  [[nodiscard]] base::Result<SoftwareScanResult> SoftwareScan(
      const base::Context& ctx, std::string_view selector, std::string_view password_override,
      std::string_view passphrase_override) const;
  // Runs one tool action (plugins.h) on the selected node and returns its
  // combined output untrimmed. A never-probed node is scanned first (its
  // failure skips the support check); an unsupported tool is refused with
  // "support for %s was not detected on cluster %q. ...". The context
  // bounds everything; no limit of its own.
  [[nodiscard]] base::Result<std::string> RunPluginAction(const base::Context& ctx,
                                                          std::string_view selector,
                                                          std::string_view tool,
                                                          std::string_view action,
                                                          const std::vector<std::string>& args) const;

  // Runbooks (runbook.h): the built-ins and "runbooks/custom.json".
  [[nodiscard]] std::string runbookPath() const;
  // Built-in and custom runbooks, sorted by lower-cased id; the custom
  // file's read or decode error.
  [[nodiscard]] base::Result<std::vector<Runbook>> ListRunbooks() const;
  // The first listed runbook whose id equals the trimmed selector without
  // regard to case, else the first whose name does; nothing when none does
  // or the list fails.
  [[nodiscard]] std::optional<Runbook> GetRunbook(std::string_view selector) const;
  // Stores a custom runbook (trimmed id and name, times now, built-in mark
  // cleared): "runbook id and name are required", "runbook steps are
  // required", and, when its id or name equals (any case) the id or the
  // name of another runbook, "cannot overwrite built-in runbook" (a
  // built-in), "runbook id already exists" (the two ids) or "runbook <id|
  // name> %q is already the <id|name> of runbook %q". Appends "runbook.add".
  [[nodiscard]] base::Result<Runbook> AddRunbook(const Runbook& runbook) const;
  // Removes the custom runbook whose id equals the selector as given (any
  // case), else the first whose name does: "custom runbook not found".
  // Appends "runbook.remove". `may_remove`, when given, is asked about the
  // selected runbook under the file's lock; its failure keeps it.
  [[nodiscard]] base::Result<Runbook> RemoveRunbook(
      std::string_view selector,
      const std::function<base::Status(const Runbook&)>& may_remove = {}) const;

  // Scheduled tasks (scheduler.h) in "scheduler/tasks.json". Changes hold
  // the file's own lock across load, change and save.
  [[nodiscard]] std::string schedulerPath() const;
  // Every task normalised, sorted by lower-cased name.
  [[nodiscard]] base::Result<std::vector<ScheduledTask>> SchedulerList() const;
  // Validates ("task name is required", "task command is required", "task
  // mode must be shell|brannoc", parseTaskEvery's errors, "invalid backoff
  // duration", "task %q already exists", "task name %q is the id of
  // another task") and stores a new task; its first run is one interval
  // from now when enabled, never when disabled. Appends "scheduler.add".
  [[nodiscard]] base::Result<ScheduledTask> SchedulerAdd(const NewScheduledTask& task) const;
  // By id, else by name, trimmed, any case: "task name or id is required",
  // "task not found". Appends "scheduler.remove". `may_remove`, when given,
  // is asked about the selected task under the file's lock; its failure
  // keeps it.
  [[nodiscard]] base::Result<ScheduledTask> SchedulerRemove(
      std::string_view selector,
      const std::function<base::Status(const ScheduledTask&)>& may_remove = {}) const;
  // dueTasks of the stored tasks at `at`.
  [[nodiscard]] base::Result<std::vector<ScheduledTask>> SchedulerDue(Time at) const;
  // applyTaskResult on the task with exactly this id (none: nothing
  // changes, the file is still rewritten), then saves.
  [[nodiscard]] base::Status SchedulerMarkResult(std::string_view id, bool success, Time at) const;

  // Per-node policies (policies.cpp). Reads fill the defaults; each Set
  // and Edit normalises, stores, stamps updated_at and appends its change
  // record ("vm.alerts", "alert.routing", "runbook.trigger") after the save.
  // An Edit is one read-modify-write under the registry lock, as
  // EditAlertPolicy.
  [[nodiscard]] base::Result<VMAlertPolicy> GetVMAlertPolicy(std::string_view selector) const;
  [[nodiscard]] base::Result<Cluster> SetVMAlertPolicy(std::string_view selector, bool enabled,
                                                       bool warn_on_shutoff,
                                                       std::int64_t min_running) const;
  [[nodiscard]] base::Result<Cluster> EditVMAlertPolicy(
      std::string_view selector, const std::function<void(VMAlertPolicy&)>& edit) const;
  [[nodiscard]] base::Result<AlertRoutingPolicy> GetAlertRouting(std::string_view selector) const;
  [[nodiscard]] base::Result<Cluster> SetAlertRouting(std::string_view selector,
                                                      bool critical_immediate,
                                                      std::int64_t warning_batch_mins) const;
  [[nodiscard]] base::Result<Cluster> EditAlertRouting(
      std::string_view selector, const std::function<void(AlertRoutingPolicy&)>& edit) const;
  [[nodiscard]] base::Result<RunbookTrigger> GetRunbookTrigger(std::string_view selector) const;
  // The whole record is stored, last_triggered included.
  [[nodiscard]] base::Result<Cluster> SetRunbookTrigger(std::string_view selector,
                                                        const RunbookTrigger& trigger) const;
  [[nodiscard]] base::Result<Cluster> EditRunbookTrigger(
      std::string_view selector, const std::function<void(RunbookTrigger&)>& edit) const;
  // The same, where the edit may refuse the trigger as it stands (its
  // failure is returned and nothing is stored); the decision and the change
  // are made under one lock.
  [[nodiscard]] base::Result<Cluster> EditRunbookTriggerIf(
      std::string_view selector, const std::function<base::Status(RunbookTrigger&)>& edit) const;
  // Records that the trigger ran at `at`; no change record.
  [[nodiscard]] base::Status TouchRunbookTrigger(std::string_view selector, Time at) const;

  // VM checks (vm_alerts.h): the kvm tool's `list` action over SSH, bounded
  // by the caller's context only. Lookup, plugin and SSH errors unchanged.
  [[nodiscard]] base::Result<VMStateSummary> CheckVMAlerts(const base::Context& ctx,
                                                           std::string_view selector) const;
  [[nodiscard]] base::Result<VMStateMap> ListVMStates(const base::Context& ctx,
                                                      std::string_view selector) const;

  // Reports over the local history files (slo_capacity.h). A zero `since`
  // means the whole history; missing history is no error.
  [[nodiscard]] base::Result<cluster::AvailabilityReport> AvailabilityReport(
      std::string_view selector, Time since, std::string_view vm_filter) const;
  [[nodiscard]] base::Result<CapacityForecastReport> CapacityForecast(std::string_view selector,
                                                                      Time since) const;

  // Drift (drift.h). Detection fails only on the lookup: every probe
  // failure becomes an issue. It writes nothing and applies no
  // acknowledgement.
  [[nodiscard]] base::Result<DriftReport> DetectDrift(const base::Context& ctx,
                                                      std::string_view selector);
  [[nodiscard]] base::Result<DriftControl> GetDriftControl(std::string_view selector) const;
  // Records the stored agent version and software summary; keeps the acks.
  [[nodiscard]] base::Result<Cluster> SetDriftBaseline(std::string_view selector) const;
  // "issue kind is required" for a blank kind, before the registry is read.
  [[nodiscard]] base::Result<Cluster> AckDriftIssue(std::string_view selector,
                                                    std::string_view kind, Time until) const;

  // Agent calls.
  // Each builds its own client (agent_client.h) and closes it before
  // returning. A request through an ipfabric node's pooled SSH connection
  // that gets no reply drops that connection. Thread-safe.
  // The reply of /api/v1/stats (8 s), decoded; over `link`'s kept
  // connection when given (a series of reads of one node).
  [[nodiscard]] base::Result<agentapi::StatsResponse> AgentStatsTyped(
      const base::Context& ctx, std::string_view selector, AgentLink* link = nullptr);
  // /api/v1/top (15 s); error bodies are cut untrimmed.
  [[nodiscard]] base::Result<agentapi::TopResponse> AgentTopProcesses(const base::Context& ctx,
                                                                      std::string_view selector,
                                                                      base::Duration sample,
                                                                      std::int64_t limit);
  // /api/v1/du (the larger of agent_timeout + 10 s and 20 s).
  [[nodiscard]] base::Result<agentapi::DUResponse> AgentDirSizes(const base::Context& ctx,
                                                                 std::string_view selector,
                                                                 std::string_view dir,
                                                                 std::int64_t limit,
                                                                 base::Duration agent_timeout);
  // probeAgent of the selected node; fails only on the lookup and with
  // "agent is not installed on this cluster".
  [[nodiscard]] base::Result<AgentPingResult> PingAgent(const base::Context& ctx,
                                                        std::string_view selector);
  // Pings /api/v1/ping (6 s) of a node record, saved or not; never fails:
  // what went wrong is in the result's `error`.
  [[nodiscard]] AgentPingResult probeAgent(const base::Context& ctx, const Cluster& c);
  // A client for one call: "agent port is not set", agentTLSConfig's
  // errors, or (ipfabric) acquireTunnelClient's. A timeout of zero or less
  // means 8 s.
  [[nodiscard]] base::Result<AgentClient> newAgentClient(const base::Context& ctx,
                                                         std::chrono::milliseconds timeout,
                                                         const Cluster& c);
  // Network analytics (p95.h, usage.h), read from the attached network
  // history store.
  // The interface's series over the range (Since at the service clock; "live"
  // reads the whole history) with its 95th percentile, mean and maximum.
  // Fails with "interface is required" (checked first), the lookup's error,
  // "history store not configured" or the history scan's error.
  [[nodiscard]] base::Result<InterfaceP95Report> CollectInterfaceP95(
      std::string_view selector, std::string_view iface, const history::RangeShortcut& range) const;
  // The report's chart, titled "<node>: <interface>"; the placeholder chart
  // with "No samples" without points.
  [[nodiscard]] base::Result<std::string> RenderInterfaceP95GraphPNG(const InterfaceP95Report& report) const;
  // Live statistics, top processes (300 ms sample, 15), the 12 largest
  // directories under `path` ("/" when empty; 12 s on the agent) and the
  // primary interface's figures, one call after the other under `ctx`.
  // History covers the range, or the last 5 minutes for "live" and "".
  // Only the lookup and the statistics call ("live stats: %w") fail it; the
  // other failures are kept as text in TopError, DUError and HistoryError.
  // `parts` leaves out what the caller will not show; the snapshot still
  // fails exactly when the whole one would.
  [[nodiscard]] base::Result<UsageSnapshot> CollectUsageSnapshot(const base::Context& ctx,
                                                                 std::string_view selector,
                                                                 const history::RangeShortcut& range,
                                                                 std::string_view path,
                                                                 UsageParts parts = {});

  // Agent deployment (agent_deploy.h).
  struct BootstrapOutcome {
    Cluster cluster;
    BootstrapResult result;
  };
  // Installs or reinstalls the agent over SSH (at most 120 s for the node
  // work), records the installation and probes the agent once. A failed
  // probe fails with "agent deployed but probe failed: %s" unless allowed;
  // the new record is saved either way.
  [[nodiscard]] base::Result<BootstrapOutcome> BootstrapAgent(const base::Context& ctx,
                                                              const BootstrapOptions& o);
  struct AdoptOutcome {
    Cluster cluster;
    AgentPingResult ping;
  };
  // Copies an installed agent's credentials from its files on the node into
  // the node record, then probes it; succeeds whether or not it answers.
  [[nodiscard]] base::Result<AdoptOutcome> AdoptAgentAuth(const base::Context& ctx,
                                                          std::string_view selector);
  // The built-in agent version catalogue, a fresh copy each call.
  [[nodiscard]] std::vector<AgentVersionInfo> AgentVersions() const;
  // The agent version this build deploys and expects ("v0.2.0").
  [[nodiscard]] std::string ExpectedAgentVersion() const;
  // A node's agent version against the catalogue (agent_versions.h).
  [[nodiscard]] AgentVersionComparison CompareAgentVersion(std::string_view version) const;

 private:
  // probeAgent, tried again for a few seconds while a just-started agent
  // gives no answer.
  [[nodiscard]] AgentPingResult probeStartedAgent(const base::Context& ctx, const Cluster& c);
  [[nodiscard]] base::Result<std::vector<ScheduledTask>> loadTasks() const;
  [[nodiscard]] base::Status saveTasks(const std::vector<ScheduledTask>& tasks) const;
  // Load, change, save under the task file's lock.
  [[nodiscard]] base::Status updateTasks(
      const std::function<base::Status(std::vector<ScheduledTask>&)>& change) const;

  // One read-modify-write of the selected node under the registry lock;
  // `change` runs on the fresh load, then updated_at is stamped.
  [[nodiscard]] base::Result<Cluster> updateNode(
      std::string_view selector, const std::function<base::Status(Cluster&)>& change) const;
  // The same for the node with exactly this id: the second half of an
  // operation that probed a node it loaded earlier. A node removed
  // meanwhile fails with ErrClusterNotFound.
  [[nodiscard]] base::Result<Cluster> updateNodeByID(
      std::string_view id, const std::function<base::Status(Cluster&)>& change) const;
  // The agent record a deployment or adoption wrote on the node, and the
  // version its agent then reported: each applied to a fresh load by id.
  [[nodiscard]] base::Result<Cluster> recordAgent(std::string_view id,
                                                  const AgentInstall& agent) const;
  [[nodiscard]] base::Result<Cluster> recordAgentVersion(std::string_view id,
                                                         std::string_view version) const;
  // What a deployment and an adoption end with: the node's agent record
  // saved, its pooled tunnel closed, the agent probed (for a few seconds
  // when just started) and a different version it reports recorded.
  [[nodiscard]] base::Result<std::pair<Cluster, AgentPingResult>> recordAndProbeAgent(
      const base::Context& ctx, Cluster node, bool just_started);
  // A deployment whose context `d` ended while its new agent started:
  // the node's new agent record saved, and the error that says so.
  [[nodiscard]] base::Error recordCutShort(const base::Context& d, const Cluster& node,
                                           std::string_view pid);
  [[nodiscard]] base::Result<Cluster> updateFoundNode(
      const std::function<base::Result<FoundCluster>(const Registry&)>& find,
      const std::function<base::Status(Cluster&)>& change) const;
  [[nodiscard]] base::Result<Cluster> updateClusterTags(std::string_view selector,
                                                        const StringList& tags, bool add) const;
  [[nodiscard]] base::Result<Cluster> updateKVMTags(std::string_view selector, std::string_view vm,
                                                    const StringList& tags, bool add) const;

  std::optional<Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::mutex tunnel_mu_;
  std::map<std::string, std::shared_ptr<TunnelClient>> tunnel_pool_;  // guarded by tunnel_mu_
  std::shared_ptr<history::NetworkStore> network_store_;
};

// The node the selector names in a loaded registry: the trimmed selector,
// or the active id when it is blank; matched by exact id or by name without
// regard to case, first node first. Reads no file.
[[nodiscard]] base::Result<FoundCluster> findCluster(std::string_view selector, const Registry& reg);

// A local path with a leading "~" expanded to the home directory.
[[nodiscard]] base::Result<std::string> expandPath(std::string_view path);

// The non-blank lines of a text, each trimmed.
[[nodiscard]] std::vector<std::string> splitNonEmptyLines(std::string_view text);

}  // namespace tarvik::cluster

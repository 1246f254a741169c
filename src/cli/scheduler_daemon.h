// The scheduler worker: one task run (shared with `cluster schedule
// run-due`), the worker loop that `cluster schedule worker` runs, and the
// background worker process with its "scheduler/worker.lock",
// "scheduler/daemon.pid" and "scheduler/daemon.log" in the data directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cli/command_exec.h"
#include "cli/worker_process.h"
#include "cluster/scheduler.h"
#include "cluster/service.h"

namespace tarvik::cli {

// Runs one task now. Mode "brannoc": the command as one in-process line
// (runbook step switches on storedWorkChannel(`running_from`, the task's
// origin); the task's node is not used), its output and code unchanged;
// `ctx` is the line's ambientContext(). Other modes: the
// command on the task's node (blank: the active node) within 120 s and
// `ctx`: the output and 0, or the error's text and 1; a command that its
// limit or `ctx` stops is ended on the node (cluster::RemoteStop::end).
// Output from the node
// passes the node-text sanitizer. Never fails as such.
[[nodiscard]] CommandOutput runScheduledTaskNow(
    cluster::Service& service, const cluster::ScheduledTask& task,
    const base::Context& ctx = base::Context::background(), Channel running_from = Channel::task);

// A run of a stored task that a stop may interrupt.
struct StoppableRun {
  CommandOutput result;
  bool stopped = false;      // `ctx` ended before or while it ran
  base::Status stop_record;  // of the record made for the stop
};
// `run` of `task` under `ctx`. A task a stop interrupts has run as far as it
// was let: it is recorded as run, not as a failure to retry, so it does not
// run twice; that is recorded as the stop comes, since the kill that
// follows a terminate may not wait for the task's own ending. The result of
// a run that was not stopped is the caller's to record.
[[nodiscard]] StoppableRun runRecordingStop(
    cluster::Service& service, const cluster::ScheduledTask& task, const base::Context& ctx,
    const std::function<CommandOutput(const base::Context&)>& run);

// The worker loop's view of monotonic time.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Sleeps until `t`; false when `ctx` ended first.
  virtual bool sleepUntil(std::chrono::steady_clock::time_point t, const base::Context& ctx) = 0;
};

// A periodic timer on a WorkerClock that keeps one tick: of the ticks that
// fall while the caller is busy, the first is delivered at once and the
// rest dropped; later ticks keep to the period from the start.
class WorkerTicker {
 public:
  WorkerTicker(WorkerClock& clock, base::Duration period);
  // Waits for the next tick, or until `wake` when that is later than now
  // and before the tick (which then stays due); false when `ctx` ended.
  bool wait(const base::Context& ctx,
            std::optional<std::chrono::steady_clock::time_point> wake = std::nullopt);

 private:
  WorkerClock& clock_;
  base::Duration period_;
  std::chrono::steady_clock::time_point next_;
};

struct WorkerLoopOptions {
  // Ends the loop, and the task that runs, when it ends.
  base::Context ctx = base::Context::background();
  // The task runner; runScheduledTaskNow when empty.
  std::function<CommandOutput(const cluster::ScheduledTask&, const base::Context&)> run;
  // The steady clock when null.
  WorkerClock* clock = nullptr;
};

// The period of a worker: the interval, but at least 5 s.
[[nodiscard]] base::Duration schedulerWorkerPeriod(base::Duration interval);

// A pass at once, then one per tick of the period, and one when the next
// task falls due before the next tick (its due time read after each pass,
// so a task runs on its own interval, not the period's): the due tasks run one
// after another, each logged on `log` ("scheduler worker: task %s ok",
// "... ok: %s", "... failed (%d): %s") and recorded with
// SchedulerMarkResult, whose failure is logged ("scheduler worker: task %s:
// record result: %v"); a failed due query is logged ("scheduler worker:
// list due: %v") and tried again at the next tick. A task whose stored
// interval fails parseTaskEvery is not run, and is named once per loop
// (and interval text): "scheduler worker: task %s not run: %v". Returns 0
// once the context ends. A task that a stop of the context interrupts is
// recorded as run (a success: it is not retried, so it cannot run twice)
// as the stop comes, and logged once it has ended ("scheduler worker: task
// %s stopped[: %s]"); no later task runs.
int runSchedulerWorkerLoop(cluster::Service& service, base::Duration interval, std::ostream& log,
                           const WorkerLoopOptions& options = {});

struct SchedulerPaths {
  std::string pid_file;  // <data dir>/scheduler/daemon.pid
  std::string log_file;  // <data dir>/scheduler/daemon.log
};
[[nodiscard]] SchedulerPaths schedulerDaemonPaths(const cluster::Service& service);
// The worker's lock "scheduler/worker.lock", its pid file daemon.pid and
// the control lock "scheduler/control.lock".
[[nodiscard]] WorkerFiles schedulerWorkerFiles(const cluster::Service& service);

// What `cluster schedule worker` holds while its loop runs. Fails with
// "another scheduler worker is running for this registry" when one holds
// the lock.
[[nodiscard]] base::Result<WorkerLock> holdSchedulerWorker(const cluster::Service& service);

// The executable started as the worker; empty means this program. Tests
// point it at a stand-in.
struct SchedulerDaemonOptions {
  std::string executable;
};

struct SchedulerStart {
  pid_t pid = 0;
  std::string log_file;
};

// The scheduler workers of this service's registry, of this user, in
// process-table order: "tarvik [--config PATH] cluster schedule worker".
[[nodiscard]] std::vector<pid_t> discoverSchedulerPIDs(const cluster::Service& service);

// Under the control lock: stops the running worker as stopSchedulerDaemon
// does, then starts `[--config PATH] cluster schedule worker --interval D`
// (D at least 5 s) in the background with its output appended to
// daemon.log (0600), and returns once the new worker holds the lock (and
// has written its pid). Errors: directory and log file errors, "cannot
// find executable path", the start's error, "scheduler worker did not
// start; see <log>" (it ended, or held no lock within 30 s, and is then
// killed), and "the scheduler worker cannot replace itself" from one of
// its own tasks.
[[nodiscard]] base::Result<SchedulerStart> startSchedulerDaemon(
    const cluster::Service& service, base::Duration interval,
    const SchedulerDaemonOptions& options = {});

// Under the control lock: terminates every worker of the registry (kill
// after 4 s) and returns once the worker lock is free (up to 2 s more),
// removing a pid file that a killed worker left. A pid that is not one of
// our workers (gone, or reused by another process) is never signalled; a
// worker that runs the stop as one of its tasks is sent the terminate
// signal and ends after the task. Fails on a pid-file read error other
// than a missing file, "scheduler worker still running: %d", or, when the
// lock stays held once the workers have ended, lockHeldByOther's error.
[[nodiscard]] base::Status stopSchedulerDaemon(const cluster::Service& service);

struct SchedulerStatus {
  pid_t pid = 0;         // as recorded by the worker holding the lock; 0 when none
  bool running = false;  // the recorded pid is a live worker of ours
  std::string log_file;
};
[[nodiscard]] base::Result<SchedulerStatus> schedulerDaemonStatus(const cluster::Service& service);

}  // namespace tarvik::cli

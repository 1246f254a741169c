/*
 * Runs due scheduled tasks in a loop and manages the detached process that hosts the loop. Each
 * pass lists the due tasks, runs them one after another, logs and records the results, then sleeps
 * until the next tick or an earlier due time. Starting a daemon takes the control lock, ends the
 * workers already there, spawns the worker command and waits until the child holds the worker
 * lock; stopping shares the termination step. The processes find each other through the files in
 * the scheduler directory and a search of running commands.
 */
#include "cli/scheduler_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "base/trust.h"
#include "cli/cluster_runbook.h"
#include "cli/worker_process.h"
#include "cluster/registry_secrets.h"
#include "cluster/remote_output.h"

namespace tarvik::cli {

using base::Duration;
using base::fail;
using base::Result;
using base::Status;
using base::trimSpace;
using std::chrono::steady_clock;
namespace process = base::process;

namespace {

constexpr auto kMinPeriod = std::chrono::seconds(5);
constexpr auto kShellTaskLimit = std::chrono::seconds(120);

class SteadyWorkerClock final : public WorkerClock {
 public:
  steady_clock::time_point now() const override { return steady_clock::now(); }
  bool sleepUntil(steady_clock::time_point t, const base::Context& ctx) override {
    const auto left = t - steady_clock::now();
    // A time already past needs no sleep, but the answer still tells whether the context has
    // ended, so a stop is not missed.
    if (left <= steady_clock::duration::zero()) return !ctx.done();
    return ctx.sleepFor(left);
  }
};

// Both spellings of the second word count, and words after the third are ignored, so the interval
// option does not matter.
bool isSchedulerCommand(const std::vector<std::string>& words) {
  return words.size() >= 3 && words[0] == "cluster" &&
         (words[1] == "schedule" || words[1] == "scheduler") && words[2] == "worker";
}

constexpr auto kStopGrace = std::chrono::seconds(4);
constexpr auto kLockFreeWait = std::chrono::seconds(2);
constexpr auto kHoldWait = std::chrono::seconds(30);
constexpr std::string_view kWhat = "scheduler worker";
constexpr base::trust::FileRule kLogRule{"scheduler log"};

// Being alive is not enough: the system may have given a recorded pid to an unrelated process, so
// it must also turn up in the search for this registry's workers.
bool isOurWorker(const cluster::Service& service, pid_t pid) {
  if (pid <= 0 || !process::running(pid)) return false;
  auto workers = discoverSchedulerPIDs(service);
  return std::find(workers.begin(), workers.end(), pid) != workers.end();
}

// Every entry is one line, whatever the task's output holds, and holds
// none of the registry's secrets, whatever the task printed.
void writeLog(const cluster::Service& service, std::ostream& log, const std::string& line) {
  log << cluster::workerLogEntry(service, line);
  // Flushed per entry, so a worker that is killed does not lose lines it has already logged.
  log.flush();
}

}  // namespace

// Runs the task and records its result as soon as a stop is requested, even while `run` is still
// busy. The stop is recorded with the same flag as a success.
StoppableRun runRecordingStop(cluster::Service& service, const cluster::ScheduledTask& task,
                              const base::Context& ctx,
                              const std::function<CommandOutput(const base::Context&)>& run) {
  StoppableRun out;
  std::atomic<bool> recorded = false;
  auto record_stop = [&] {
    // The stop callback and the call after the run can both get here; the exchange lets only the
    // first one write the record.
    if (!recorded.exchange(true))
      out.stop_record = service.SchedulerMarkResult(task.id, true, service.now());
  };
  {
    // The callback runs on the thread that requests the stop, or right here if the stop came
    // earlier. Leaving this block waits for a callback still running on another thread, so
    // stop_record is complete before it is read.
    std::stop_callback on_stop(ctx.stopToken(), record_stop);
    out.result = run(ctx);
  }
  out.stopped = ctx.done();
  if (out.stopped) record_stop();  // a deadline is no stop request
  return out;
}

CommandOutput runScheduledTaskNow(cluster::Service& service, const cluster::ScheduledTask& task,
                                  const base::Context& ctx, Channel running_from) {
  // The mode is compared without regard to case or outer blanks; whatever does not match, an empty
  // mode included, runs as a remote shell command on the task's node.
  const std::string mode = base::toLower(trimSpace(task.mode));
  if (mode == cluster::kTaskModeBrannoc) {
    // The command below takes no context argument, so the context is made ambient for the length
    // of this call.
    AmbientContextScope scope(ctx);
    ScopedCommandOptions options = kRunbookStepOptions;
    options.channel = storedWorkChannel(running_from, task.origin);
    return runBrannocScopedCommand(&service, service.ConfigPath(), task.command, options);
  }
  // The two-minute limit applies to shell tasks only and is nested in `ctx`, so a stop can still
  // end the command sooner.
  auto limited = base::Context::withTimeout(ctx, kShellTaskLimit);
  auto out = service.RunRemoteShell(limited, task.cluster, task.command);
  if (!out) return {base::sanitizeNodeText(out.error().message(), {.multi_line = true}), 1};
  return {base::sanitizeNodeText(*out, {.multi_line = true}), 0};
}

WorkerTicker::WorkerTicker(WorkerClock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.now() + period) {}

bool WorkerTicker::wait(const base::Context& ctx,
                        std::optional<std::chrono::steady_clock::time_point> wake) {
  const auto now = clock_.now();
  if (now >= next_) {
    // One tick fell while the caller was busy: deliver it now and drop the
    // others, keeping to the period from the start.
    const auto missed = (now - next_) / period_;
    // With a period of 10 s and next_ at 10, a call at 37 gives missed = 2 and moves next_ by 30
    // to 40: one late tick is delivered and those at 20 and 30 are dropped.
    next_ += period_ * (missed + 1);
    return !ctx.done();
  }
  // A wake-up that is already past is no reason to return at once: what
  // fell due then and is still due could not run, and would spin the loop.
  if (wake && *wake > now && *wake < next_) return clock_.sleepUntil(*wake, ctx);
  if (!clock_.sleepUntil(next_, ctx)) return false;
  // Reached only after a full tick. The early wake-up above leaves next_ alone, so an extra pass
  // does not shift the schedule.
  next_ += period_;
  return true;
}

// Raises anything below five seconds, zero and negative values included, to five. WorkerTicker
// divides by the period, so it must never be given zero.
Duration schedulerWorkerPeriod(Duration interval) {
  return std::max<Duration>(interval, kMinPeriod);
}

// The first pass runs at once, before any wait. Failures of the registry or of a task are logged
// and the loop goes on; only the end of options.ctx leaves it, with 0.
int runSchedulerWorkerLoop(cluster::Service& service, Duration interval, std::ostream& log,
                           const WorkerLoopOptions& options) {
  SteadyWorkerClock steady;
  WorkerClock& clock = options.clock ? *options.clock : steady;
  const auto& ctx = options.ctx;
  auto run = options.run;
  if (!run) {
    run = [&service](const cluster::ScheduledTask& t, const base::Context& c) {
      return runScheduledTaskNow(service, t, c);
    };
  }
  WorkerTicker ticker(clock, schedulerWorkerPeriod(interval));
  // The tasks (id and interval) whose unusable interval this run has named.
  std::set<std::pair<std::string, std::string>> named;
  // When the next task falls due, if before the next tick.
  std::optional<steady_clock::time_point> wake;
  do {
    // Cleared on each pass, so a pass that fails to list tasks cannot reuse an old wake-up time.
    wake.reset();
    auto due = service.SchedulerDue(service.now());
    if (!due) {
      writeLog(service, log, "scheduler worker: list due: " + due.error().message());
      // In a do-while, continue jumps to the condition, so the ticker still waits and a failing
      // registry is retried at the next tick instead of in a tight loop.
      continue;
    }
    for (const auto& task : *due) {
      if (ctx.done()) break;
      // Its result could never be recorded, so it would run at every tick.
      if (auto every = cluster::parseTaskEvery(task.every); !every) {
        // The interval text is part of the key: a task edited to another unusable interval is
        // named once more, while an unchanged one stays quiet.
        if (named.emplace(task.id, task.every).second) {
          writeLog(service, log,
                   "scheduler worker: task " + base::sanitizeNodeText(task.name) +
                       " not run: " + every.error().message());
        }
        continue;
      }
      const StoppableRun ran = runRecordingStop(
          service, task, ctx, [&](const base::Context& c) { return run(task, c); });
      const CommandOutput& result = ran.result;
      if (ran.stopped) {
        const std::string text(trimSpace(result.text));
        const std::string name = base::sanitizeNodeText(task.name);
        writeLog(service, log,
                 "scheduler worker: task " + name + " stopped" + (text.empty() ? "" : ": " + text));
        if (!ran.stop_record) {
          writeLog(service, log,
                   "scheduler worker: task " + name +
                       ": record result: " + ran.stop_record.error().message());
        }
        // runRecordingStop has already recorded this task, so it must not reach the normal
        // recording below; the tasks after it are not started.
        break;
      }
      const std::string text(trimSpace(result.text));
      if (result.code != 0) {
        writeLog(service, log,
                 "scheduler worker: task " + base::sanitizeNodeText(task.name) + " failed (" +
                     std::to_string(result.code) + "): " + text);
      } else if (!text.empty()) {
        writeLog(service, log,
                 "scheduler worker: task " + base::sanitizeNodeText(task.name) + " ok: " + text);
      } else {
        writeLog(service, log,
                 "scheduler worker: task " + base::sanitizeNodeText(task.name) + " ok");
      }
      if (auto st = service.SchedulerMarkResult(task.id, result.code == 0, service.now()); !st) {
        writeLog(service, log,
                 "scheduler worker: task " + base::sanitizeNodeText(task.name) +
                     ": record result: " + st.error().message());
      }
    }
    // The poll still runs between: another process may add a task.
    if (auto tasks = service.SchedulerList(); tasks) {
      const base::Time at = service.now();
      if (auto next = cluster::nextDueAfter(*tasks, at)) {
        // Due times are calendar times while the ticker uses a steady clock, so only the distance
        // is carried over: a task due 40 s after `at` gives a wake-up 40 s from now on the
        // worker's clock.
        wake = clock.now() + std::chrono::duration_cast<steady_clock::duration>(next->sub(at));
      }
    }
  } while (!ctx.done() && ticker.wait(ctx, wake));
  return 0;
}

// The pid file must stay the one named in schedulerWorkerFiles: status reads it through these
// paths, start and stop through the others.
SchedulerPaths schedulerDaemonPaths(const cluster::Service& service) {
  const std::string dir = base::path::join({service.DataDir(), "scheduler"});
  return {base::path::join({dir, "daemon.pid"}), base::path::join({dir, "daemon.log"})};
}

WorkerFiles schedulerWorkerFiles(const cluster::Service& service) {
  const std::string dir = base::path::join({service.DataDir(), "scheduler"});
  return {.lock_file = base::path::join({dir, "worker.lock"}),
          .pid_file = base::path::join({dir, "daemon.pid"}),
          .control_file = base::path::join({dir, "control.lock"}),
          .data_dir = service.DataDir()};
}

Result<WorkerLock> holdSchedulerWorker(const cluster::Service& service) {
  const WorkerFiles files = schedulerWorkerFiles(service);
  if (auto st = base::fs::mkdirAll(base::path::dir(files.lock_file), 0700); !st) {
    return fail(st.error());
  }
  auto held = WorkerLock::take(files, kWorkerLockWait);
  // Only a busy lock is reworded as a second worker; other errors are passed on with their own
  // text.
  if (!held && base::is(held.error(), base::ErrLockBusy)) {
    return fail("another scheduler worker is running for this registry");
  }
  return held;
}

// The config path is trimmed just as startSchedulerDaemon trims it for the child's --config, so
// both sides compare the same text.
std::vector<pid_t> discoverSchedulerPIDs(const cluster::Service& service) {
  return discoverWorkerPIDs(std::string(trimSpace(service.ConfigPath())), isSchedulerCommand);
}

namespace {

// Stops the worker under the control lock the caller holds: every worker
// of the registry is terminated (never this process: a worker running a
// stop among its tasks is sent the terminate signal and ends after it),
// then the lock must come free.
Status stopHeld(const cluster::Service& service, const WorkerFiles& files, pid_t recorded) {
  const pid_t self = ::getpid();
  if (recorded == self) {
    (void)process::signal(self, SIGTERM);
    return {};
  }
  std::vector<pid_t> workers = discoverSchedulerPIDs(service);
  // The pid file may name another process while this one is itself a worker, so its own pid is
  // taken out of the search result too.
  std::erase_if(workers, [self](pid_t p) { return p == self; });
  if (auto left = terminateWorkers(workers, kStopGrace); !left.empty()) {
    return fail("scheduler worker still running: " + std::to_string(left.front()));
  }
  // Every worker found has ended: whatever holds the lock is none.
  if (!awaitWorkerLockFree(files, kLockFreeWait)) return fail(lockHeldByOther(files, kWhat));
  return {};
}

}  // namespace

Result<SchedulerStart> startSchedulerDaemon(const cluster::Service& service, Duration interval,
                                            const SchedulerDaemonOptions& options) {
  const SchedulerPaths paths = schedulerDaemonPaths(service);
  const WorkerFiles files = schedulerWorkerFiles(service);
  // The directory must exist first, since the lock files and the log are created in it.
  if (auto st = base::fs::mkdirAll(base::path::dir(paths.pid_file), 0700); !st)
    return fail(st.error());
  auto recorded = readWorkerPID(files.pid_file, files.data_dir);
  if (!recorded) return fail(recorded.error());
  // Its own replacement would wait for a lock it holds until this returns.
  if (*recorded == ::getpid()) return fail("the scheduler worker cannot replace itself");
  // Held until this function returns, so the stop, the spawn and the wait for the new worker form
  // one step that another start or stop cannot interleave with.
  auto control = takeWorkerControl(files, kWhat);
  if (!control) return fail(control.error());
  if (auto st = stopHeld(service, files, *recorded); !st) return fail(st.error());
  // Appending keeps the entries of earlier workers.
  auto opened_log = base::trust::openFile(files.data_dir, paths.log_file,
                                          O_WRONLY | O_APPEND | O_CREAT, 0600, kLogRule);
  if (!opened_log) return fail(opened_log.error());
  // A plain descriptor from here on: every return before the spawn has to close it by hand.
  const int log = *opened_log;
  std::string exe = options.executable;
  if (exe.empty()) {
    auto self = process::currentExecutable();
    if (!self) {
      ::close(log);
      return fail("cannot find executable path");
    }
    exe = *self;
  }
  std::vector<std::string> argv{exe};
  // A blank path is left out, so the child falls back to its own default.
  if (const std::string config(trimSpace(service.ConfigPath())); !config.empty()) {
    argv.push_back("--config");
    argv.push_back(config);
  }
  // These words must keep matching isSchedulerCommand, or a later stop or status would not find
  // the worker.
  for (const char* w : {"cluster", "schedule", "worker", "--interval"}) argv.emplace_back(w);
  argv.push_back(base::formatDuration(schedulerWorkerPeriod(interval)));
  auto pid = process::spawnDetached(argv, log);
  ::close(log);
  if (!pid) return fail(pid.error());
  // Reported only once it holds the lock: a worker that cannot take it
  // (another one, started another way, holds it) has ended by then.
  if (!awaitWorkerHolding(files, *pid, kHoldWait)) {
    (void)process::signal(*pid, SIGKILL);
    return fail("scheduler worker did not start; see " + paths.log_file);
  }
  return SchedulerStart{*pid, paths.log_file};
}

Status stopSchedulerDaemon(const cluster::Service& service) {
  const WorkerFiles files = schedulerWorkerFiles(service);
  auto recorded = readWorkerPID(files.pid_file, files.data_dir);
  if (!recorded) return fail(recorded.error());
  // Without the directory there is no place for a lock, so there is nothing to stop; returning
  // here also avoids creating one.
  if (!base::fs::exists(base::path::dir(files.lock_file))) return {};
  auto control = takeWorkerControl(files, kWhat);
  if (!control) return fail(control.error());
  return stopHeld(service, files, *recorded);
}

// The recorded pid is returned even when its process has ended; the second member tells whether it
// is a live worker of this registry.
Result<SchedulerStatus> schedulerDaemonStatus(const cluster::Service& service) {
  const SchedulerPaths paths = schedulerDaemonPaths(service);
  auto pid = readWorkerPID(paths.pid_file, service.DataDir());
  if (!pid) return fail(pid.error());
  return SchedulerStatus{*pid, isOurWorker(service, *pid), paths.log_file};
}

}  // namespace tarvik::cli

/*
 * Starts, finds and stops the background process that runs the Telegram bot. The public start,
 * stop, restart and sync calls take the control lock and then use startHeld and stopHeld, which
 * expect it to be held. A process counts as a worker by its argument list in the process table;
 * the pid file only says which one holds the worker lock. Inside the worker itself, two
 * process-wide variables let these calls recognise their own process and leave it running. The
 * registry path ties it together: it is resolved once per call and then compared as an exact
 * string.
 */
#include "cli/bot_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/trust.h"
#include "cli/telegram_ids.h"
#include "cli/worker_process.h"

namespace tarvik::cli {

using base::fail;
using base::Result;
using base::Status;
namespace process = base::process;

namespace {

// Set once by the worker before its loop starts, read by its chat lines on
// the same thread.
std::atomic<bool> bot_worker_process{false};
std::string bot_worker_config;  // written before bot_worker_process is set

// The one form in which a registry is named here: the trimmed given path, else the service's own.
// It goes into the worker's arguments and into the search for them, so two spellings of one file
// would count as two registries. The result may be empty, and then no --config is passed.
std::string registryPath(const cluster::Service* service, const std::string& given) {
  std::string path(base::trimSpace(given));
  if (path.empty() && service != nullptr) path = base::trimSpace(service->ConfigPath());
  return path;
}

// Looks at the first three words only, so options after them, such as --poll 2s, do not matter.
// The size test must come first, as it guards the indexing.
bool isBotCommand(const std::vector<std::string>& words) {
  return words.size() >= 3 && words[0] == "bot" && words[1] == "telegram" && words[2] == "run";
}

}  // namespace

BotPaths telegramBotPaths(const cluster::Service* service) {
  const std::string dir = base::path::join({service ? service->DataDir() : ".", "bot", "telegram"});
  return {base::path::join({dir, "bot.pid"}), base::path::join({dir, "bot.log"})};
}

// Accepts one decimal number with blanks around it: "812\n" is read as 8, 81, 812. The running
// flag says only that some process has this pid; telegramBotWorker checks whether it is a worker.
Result<BotPID> readTelegramBotPID(const std::string& pid_file) {
  auto content = base::trust::readFile(base::path::dir(pid_file), pid_file, {.what = "pid file"});
  if (!content) return fail(content.error());
  std::string_view text = base::trimSpace(*content);
  if (text.empty()) return fail("empty pid file: " + pid_file);
  long long pid = 0;
  for (char c : text) {
    // The bound is tested before each multiplication, so the value can reach at most 41943049 and
    // overflows neither long long nor a 32-bit pid_t, however many digits the file holds. A sign
    // is refused like any other non-digit.
    if (c < '0' || c > '9' || pid > 4194304) return fail("invalid pid in " + pid_file);
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return fail("invalid pid in " + pid_file);
  const auto p = static_cast<pid_t>(pid);
  return BotPID{p, process::running(p)};
}

std::vector<pid_t> discoverTelegramBotPIDs(const std::string& config_path) {
  return discoverWorkerPIDs(std::string(base::trimSpace(config_path)), isBotCommand);
}

// Trusts the record only as far as the process table confirms it. The table is searched only when
// the pid is alive, and a pid that is not among the workers keeps its number but is reported as
// not running.
BotPID telegramBotWorker(const cluster::Service* service, const std::string& config_path) {
  auto recorded = readTelegramBotPID(telegramBotPaths(service).pid_file);
  if (!recorded) return {};
  if (recorded->running) {
    auto workers = discoverTelegramBotPIDs(registryPath(service, config_path));
    recorded->running = std::find(workers.begin(), workers.end(), recorded->pid) != workers.end();
  }
  return *recorded;
}

// The path must be resolved as registryPath does it, because isThisWorker compares the two
// strings. The flag is set last, so whoever sees it set also sees the path.
void markBotWorkerProcess(const std::string& config_path) {
  bot_worker_config = config_path;
  bot_worker_process.store(true);
}

bool inBotWorkerProcess() { return bot_worker_process.load(); }

namespace {

// These waits run while the control lock is held, so raising one also lengthens the time that
// other starts and stops are kept from it.
constexpr auto kStopGrace = std::chrono::seconds(4);
constexpr auto kLockFreeWait = std::chrono::seconds(2);
constexpr auto kHoldWait = std::chrono::seconds(30);
constexpr std::string_view kWhat = "telegram bot worker";
constexpr base::trust::FileRule kLogRule{"telegram bot log"};

// Has to run before takeWorkerControl, whose lock file lies in this directory. Mode 0700 keeps the
// directory to its owner.
Status makeRuntimeDir(const BotPaths& paths) {
  if (auto st = base::fs::mkdirAll(base::path::dir(paths.pid_file), 0700); !st) {
    return fail(base::wrap("create telegram runtime dir", st.error()));
  }
  return {};
}

// The caller must hold the control lock, or a new worker could start between the search and the
// wait for the worker lock. Finding no worker is no error, but the lock must still prove free
// before this succeeds.
Status stopHeld(const cluster::Service* service, const std::string& config) {
  const BotPaths paths = telegramBotPaths(service);
  // Only processes that the process table shows to be our workers are
  // signalled: the pid file's process is among them when it is one, and a
  // pid reused by another process is left alone.
  std::vector<pid_t> candidates = discoverTelegramBotPIDs(config);
  const pid_t self = ::getpid();
  // Leaves out this process, so that a command run inside the worker does not kill itself halfway,
  // and processes that have ended since the search.
  std::erase_if(candidates, [self](pid_t p) { return p == self || !process::running(p); });
  if (auto left = terminateWorkers(candidates, kStopGrace); !left.empty()) {
    std::string ids;
    for (pid_t p : left) {
      if (!ids.empty()) ids += ' ';
      ids += std::to_string(p);
    }
    return fail("telegram bot process(es) still running: [" + ids + "]");
  }
  // This process holds the lock: it ends through its settings.
  if (auto recorded = readTelegramBotPID(paths.pid_file); recorded && recorded->pid == self)
    return {};
  // Every worker found has ended: whatever holds the lock is none.
  const WorkerFiles files = telegramBotWorkerFiles(service);
  if (!awaitWorkerLockFree(files, kLockFreeWait)) return fail(lockHeldByOther(files, kWhat));
  return {};
}

// This process is the worker of that registry: it reads new settings at
// its next cycle.
bool isThisWorker(const std::string& config) {
  return inBotWorkerProcess() && config == bot_worker_config;
}

// The caller must hold the control lock. Tries the cheap answers first, this process or a recorded
// live worker, and both are returned as they are, without applying the given poll. Only then does
// it clear away unrecorded workers, open the log, spawn the process and wait until it holds the
// worker lock.
Result<BotStart> startHeld(const cluster::Service* service, const std::string& config,
                           base::Duration poll, const BotDaemonOptions& options) {
  const BotPaths paths = telegramBotPaths(service);
  if (isThisWorker(config)) return BotStart{::getpid(), paths.log_file};
  if (auto holder = telegramBotWorker(service, config); holder.running)
    return BotStart{holder.pid, paths.log_file};
  // A worker that no pid file names (its record lost) would keep the new
  // one from the lock.
  if (auto st = stopHeld(service, config); !st) return fail(st.error());
  auto opened_log =
      base::trust::openFile(telegramBotWorkerFiles(service).data_dir, paths.log_file,
                            O_WRONLY | O_APPEND | O_CREAT, 0600, kLogRule);
  if (!opened_log) {
    if (base::is(opened_log.error(), base::trust::ErrUntrusted)) return fail(opened_log.error());
    return fail(base::wrap("open telegram log file", opened_log.error()));
  }
  // A plain descriptor owned by this function: every return from here on has to close it, as the
  // failed lookup of the executable and the code after the spawn do.
  const int log = *opened_log;
  std::string exe = options.executable;
  if (exe.empty()) {
    auto self = process::currentExecutable();
    if (!self) {
      ::close(log);
      return fail(base::wrap("resolve executable path", self.error()));
    }
    exe = *self;
  }
  // The order is part of the contract with discoverTelegramBotPIDs: program, --config and path,
  // then "bot telegram run". With anything put between them the worker would run but could not be
  // found or stopped. Options of run belong at the end, like --poll.
  std::vector<std::string> argv{exe};
  if (!config.empty()) {
    argv.push_back("--config");
    argv.push_back(config);
  }
  for (const char* w : {"bot", "telegram", "run", "--poll"}) argv.emplace_back(w);
  argv.push_back(base::formatDuration(poll));
  auto pid = process::spawnDetached(argv, log);
  ::close(log);
  if (!pid) return fail(base::wrap("start telegram bot daemon", pid.error()));
  if (*pid < 1) return fail("telegram bot daemon started with invalid pid");
  // Reported only once it holds the lock and has written its pid.
  if (!awaitWorkerHolding(telegramBotWorkerFiles(service), *pid, kHoldWait)) {
    (void)process::signal(*pid, SIGKILL);
    // The kill just before this keeps a child that was only slow from taking the lock after its
    // start has been reported as failed.
    return fail("telegram bot worker did not start; see " + paths.log_file);
  }
  return BotStart{*pid, paths.log_file};
}

}  // namespace

WorkerFiles telegramBotWorkerFiles(const cluster::Service* service) {
  const BotPaths paths = telegramBotPaths(service);
  const std::string dir = base::path::dir(paths.pid_file);
  return {.lock_file = base::path::join({dir, "worker.lock"}),
          .pid_file = paths.pid_file,
          .control_file = base::path::join({dir, "control.lock"}),
          .data_dir = service ? service->DataDir() : "."};
}

Result<BotStart> startTelegramBotDaemon(const cluster::Service* service,
                                        const std::string& config_path, base::Duration poll,
                                        const BotDaemonOptions& options) {
  const BotPaths paths = telegramBotPaths(service);
  const std::string config = registryPath(service, config_path);
  // Answered before the lock is tried, as nothing needs to be started when the caller is the
  // worker.
  if (isThisWorker(config)) return BotStart{::getpid(), paths.log_file};
  if (auto st = makeRuntimeDir(paths); !st) return fail(st.error());
  auto control = takeWorkerControl(telegramBotWorkerFiles(service), kWhat);
  if (!control) return fail(control.error());
  return startHeld(service, config, poll, options);
}

Status stopTelegramBotDaemon(const cluster::Service* service, const std::string& config_path) {
  const BotPaths paths = telegramBotPaths(service);
  // A read failure other than a missing file is reported and nothing is
  // signalled.
  if (auto read = readTelegramBotPID(paths.pid_file);
      !read && !base::is(read.error(), base::ErrNotExist)) {
    return fail(read.error());
  }
  // Without the runtime directory no worker has been started from this data directory, and there
  // is no place for the control lock either, so the stop is already done.
  if (!base::fs::exists(base::path::dir(paths.pid_file))) return {};
  auto control = takeWorkerControl(telegramBotWorkerFiles(service), kWhat);
  if (!control) return fail(control.error());
  return stopHeld(service, registryPath(service, config_path));
}

// Needs a service that is not null, since the settings are read through it. The order protects a
// running worker: an unreadable pid file, unreadable settings or a refused token all return before
// anything is stopped.
Result<BotStart> restartTelegramBotDaemon(const cluster::Service* service,
                                          const std::string& config_path, base::Duration poll,
                                          const BotDaemonOptions& options) {
  const BotPaths paths = telegramBotPaths(service);
  if (auto read = readTelegramBotPID(paths.pid_file);
      !read && !base::is(read.error(), base::ErrNotExist)) {
    return fail(read.error());
  }
  if (auto st = makeRuntimeDir(paths); !st) return fail(st.error());
  const std::string config = registryPath(service, config_path);
  auto control = takeWorkerControl(telegramBotWorkerFiles(service), kWhat);
  if (!control) return fail(control.error());
  // Read under the lock: a disable that ran meanwhile is not undone.
  auto settings = service->GetTelegram();
  if (!settings) return fail(settings.error());
  if (!settings->enabled) {
    if (auto st = stopHeld(service, config); !st) return fail(st.error());
    return BotStart{0, paths.log_file};
  }
  if (auto check = checkTelegramBotStart(settings->token); !check) return fail(check.error());
  if (auto st = stopHeld(service, config); !st) return fail(st.error());
  return startHeld(service, config, poll, options);
}

// Callers pass the store as a function so that it runs only once the lock is held. The change
// should not call the start, stop or restart functions itself, as they take the same lock.
TelegramBotChange syncTelegramBotDaemon(const cluster::Service* service,
                                        const std::string& config_path,
                                        const TelegramSettingsChange& change, base::Duration poll,
                                        const BotDaemonOptions& options) {
  const BotPaths paths = telegramBotPaths(service);
  if (auto st = makeRuntimeDir(paths); !st) return {.stored = {}, .pid = 0, .status = st};
  const std::string config = registryPath(service, config_path);
  auto control = takeWorkerControl(telegramBotWorkerFiles(service), kWhat);
  if (!control) return {.stored = {}, .pid = 0, .status = fail(control.error())};
  auto stored = change();
  if (!stored) return {.stored = {}, .pid = 0, .status = fail(stored.error())};
  TelegramBotChange out{.stored = std::move(*stored), .pid = 0, .status = {}};
  if (!out.stored->enabled) {
    // The stored settings are returned along with a failed stop or start, so the caller can tell
    // "not saved" from "saved, but the worker did not follow".
    out.status = stopHeld(service, config);
    return out;
  }
  if (auto started = startHeld(service, config, poll, options)) {
    out.pid = started->pid;
  } else {
    out.status = fail(started.error());
  }
  return out;
}

}  // namespace tarvik::cli

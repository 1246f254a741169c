// Background workers of this program (the Telegram bot, the scheduler):
// `tarvik [--config PATH] <words...>` started by any process and found
// again in the process table, so that any process can stop a worker that
// another one started, and a pid reused by an unrelated process is never
// taken for a worker.
//
// One worker of each kind per registry: the worker holds a lock file for
// its whole life and, once it holds it, writes its pid file; starts and
// stops follow each other under a control lock, a stop waits until the
// worker lock is free, and a start until the new worker holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "base/process.h"

namespace tarvik::cli {

// The files of one kind of worker of one registry.
struct WorkerFiles {
  std::string lock_file;     // held by the worker for its whole life
  std::string pid_file;      // written by the worker once it holds the lock
  std::string control_file;  // held by a start or a stop while it runs
  // The data directory they lie below, judged with them by the trust rule
  // (base/trust.h); empty: the lock file's own directory.
  std::string data_dir;
};

// How long a starting worker waits for its lock.
inline constexpr std::chrono::milliseconds kWorkerLockWait{1000};

// What a worker holds while it runs: the lock, and the pid file it wrote.
// Letting go removes the pid file (when it still names this process)
// before the lock is released, so a pid file never outlives its holder
// unless the holder was killed.
class WorkerLock {
 public:
  // Takes the lock, waiting up to `wait` (a stop that looks at the lock
  // holds it for a moment), and writes this process's pid and a line feed
  // (0600). ErrLockBusy when another worker holds it; the pid file's error
  // wrapped as "write pid file: %w".
  [[nodiscard]] static base::Result<WorkerLock> take(const WorkerFiles& files,
                                                     std::chrono::milliseconds wait);
  WorkerLock(WorkerLock&& other) noexcept;
  WorkerLock& operator=(WorkerLock&&) = delete;
  ~WorkerLock();

 private:
  WorkerLock(base::FileLock lock, std::string pid_file)
      : lock_(std::move(lock)), pid_file_(std::move(pid_file)) {}
  base::FileLock lock_;
  std::string pid_file_;
};

// Held by a start or a stop for its whole run, so that concurrent ones
// follow each other; waits up to 60 s, then fails with "another start or
// stop of the <what> is still running".
[[nodiscard]] base::Result<base::FileLock> takeWorkerControl(const WorkerFiles& files,
                                                             std::string_view what);

// The control lock for a worker that ends on its own (its settings stop
// it): waited for while a start or stop holds it, until `ctx` ends (its
// error). Ending under it, with the settings read again there, keeps a
// start from taking a worker that is about to end for the one that runs.
[[nodiscard]] base::Result<base::FileLock> takeWorkerControlToEnd(const WorkerFiles& files,
                                                                  const base::Context& ctx);

// Waits up to `limit` until no process holds the worker lock (each look
// takes it for a moment), then removes the pid file a killed holder left.
// False when the lock is still held.
[[nodiscard]] bool awaitWorkerLockFree(const WorkerFiles& files, std::chrono::milliseconds limit);

// What a stop reports when the worker lock stays held once every worker
// it found has ended: "<what> lock <path> is held by a process that is not
// a <what>".
[[nodiscard]] base::Error lockHeldByOther(const WorkerFiles& files, std::string_view what);

// Waits up to `limit` until `pid` holds the worker lock, which it shows by
// its pid in the pid file. False once it has ended or the time has passed.
[[nodiscard]] bool awaitWorkerHolding(const WorkerFiles& files, pid_t pid,
                                      std::chrono::milliseconds limit);

// The pid that a pid file records: 0 for a missing file or text that is
// no positive pid; read errors other than a missing file, and the trust
// rule's refusal (judged from `data_dir`, else the file's directory), are
// returned.
[[nodiscard]] base::Result<pid_t> readWorkerPID(const std::string& pid_file,
                                                const std::string& data_dir = {});

// The words after the program and its "--config PATH".
using WorkerCommandMatch = std::function<bool(const std::vector<std::string>& words)>;

// Whether `argv` is, structurally, this program, then (or not)
// "--config PATH" or "--config=PATH", then words that `command` accepts.
[[nodiscard]] bool isWorkerCommandLine(const std::vector<std::string>& argv,
                                       const WorkerCommandMatch& command);

// A registry path made absolute (from `cwd` when relative) and canonical:
// its links resolved, or its directory's when the file is missing. The
// same file has one such path however it is spelled.
[[nodiscard]] std::string canonicalRegistryPath(std::string_view path, std::string_view cwd);

// The registry file a running process of this program serves, as
// canonicalRegistryPath gives it: its "--config" value, else the
// TARVIK_CONFIG of its environment, else the default path of its
// environment, taken from its working directory. Empty when that cannot
// be read.
[[nodiscard]] std::string servedRegistryPath(const base::process::ProcessInfo& process);

// The running processes of this user whose command line matches and that
// serve the registry at `config_path` (resolved from this process's
// working directory; any registry when it is blank), in process-table
// order.
[[nodiscard]] std::vector<pid_t> discoverWorkerPIDs(const std::string& config_path,
                                                    const WorkerCommandMatch& command);

// Sends terminate to each pid, waits up to `grace` for all to end, then
// kill and up to 2 s more. Returns the pids still running after that.
[[nodiscard]] std::vector<pid_t> terminateWorkers(const std::vector<pid_t>& pids,
                                                  std::chrono::milliseconds grace);

}  // namespace tarvik::cli

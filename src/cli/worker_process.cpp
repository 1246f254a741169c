/*
 * Ties a worker's life to two file locks, a pid file and the process table. A worker takes its
 * lock first and writes its pid second, so a pid in the file was put there by a process that held
 * the lock. Whoever starts or stops a worker holds the separate control lock and polls, either
 * until the worker lock is free or until the expected pid is recorded. Finding workers does not
 * use the pid file: it matches the command lines of this user's processes and compares the
 * registry path each one serves.
 */
#include "cli/worker_process.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/trust.h"
#include "cluster/config_path.h"

namespace tarvik::cli {

namespace process = base::process;

namespace {

constexpr std::string_view kProgramName = "tarvik";
constexpr auto kControlWait = std::chrono::seconds(60);
// Pause between two looks in the polling loops, so a change is noticed roughly this much late at
// worst.
constexpr auto kLookPause = std::chrono::milliseconds(50);
constexpr base::trust::FileRule kPidFileRule{"pid file"};

// An empty data_dir falls back to the lock file's directory even when lockOf is asked for the
// control file.
std::string dataDirOf(const WorkerFiles& files) {
  return files.data_dir.empty() ? base::path::dir(files.lock_file) : files.data_dir;
}

base::Result<base::FileLock> lockOf(const WorkerFiles& files, const std::string& lock_file,
                                    std::chrono::milliseconds wait) {
  return base::trust::lockFile(dataDirOf(files), lock_file, {.what = "worker lock"}, wait);
}

}  // namespace

base::Result<pid_t> readWorkerPID(const std::string& pid_file, const std::string& data_dir) {
  bool opened = false;
  auto content = base::trust::readFile(data_dir.empty() ? base::path::dir(pid_file) : data_dir,
                                       pid_file, kPidFileRule, &opened);
  if (!content) {
    // Only a file that was missing before it could be opened means "no worker recorded"; the same
    // error after opening is returned like every other.
    if (!opened && base::is(content.error(), base::ErrNotExist)) return 0;
    return base::fail(content.error());
  }
  std::string_view text = base::trimSpace(*content);
  // Nine digits at most: 999999999 still fits a 32-bit pid_t, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return 0;
  long long pid = 0;
  for (char c : text) {
    // A sign, or a space between digits, makes the whole text count as no pid: "12 34" gives 0,
    // not 12.
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

base::Result<WorkerLock> WorkerLock::take(const WorkerFiles& files,
                                          std::chrono::milliseconds wait) {
  auto lock = lockOf(files, files.lock_file, wait);
  if (!lock) return base::fail(lock.error());
  // Written only under the lock, so it cannot overwrite the pid of a running holder. If the write
  // fails, the local lock is let go on return.
  if (auto st = base::fs::replaceFile(files.pid_file, std::to_string(::getpid()) + "\n", 0600);
      !st) {
    return base::fail(base::wrap("write pid file", st.error()));
  }
  return WorkerLock(std::move(*lock), files.pid_file);
}

// The source's path must end up empty, which a plain string move does not promise: its destructor
// would otherwise remove the pid file of the worker that is now running.
WorkerLock::WorkerLock(WorkerLock&& other) noexcept
    : lock_(std::move(other.lock_)), pid_file_(std::exchange(other.pid_file_, {})) {}

WorkerLock::~WorkerLock() {
  if (pid_file_.empty()) return;
  // Only a holder writes the file, and this process holds the lock until
  // the member below is destroyed: nobody else can have written it since.
  if (auto recorded = readWorkerPID(pid_file_); recorded && *recorded == ::getpid()) {
    (void)base::fs::removeFile(pid_file_);
  }
}

base::Result<base::FileLock> takeWorkerControl(const WorkerFiles& files, std::string_view what) {
  auto lock = lockOf(files, files.control_file, kControlWait);
  // Only a busy lock gets the friendlier text; other failures keep their own error.
  if (!lock && base::is(lock.error(), base::ErrLockBusy)) {
    return base::fail("another start or stop of the " + std::string(what) + " is still running");
  }
  return lock;
}

base::Result<base::FileLock> takeWorkerControlToEnd(const WorkerFiles& files,
                                                    const base::Context& ctx) {
  for (;;) {
    // Looks without waiting and sleeps on the context instead, so that the end of `ctx` is noticed
    // between looks.
    auto lock = lockOf(files, files.control_file, std::chrono::milliseconds(0));
    if (lock || !base::is(lock.error(), base::ErrLockBusy)) return lock;
    if (!ctx.sleepFor(kLookPause)) return base::fail(*ctx.err());
  }
}

bool awaitWorkerLockFree(const WorkerFiles& files, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // `look` keeps the lock until this branch ends, so no new worker can record its pid between
    // the look and the removal below.
    if (auto look = lockOf(files, files.lock_file, std::chrono::milliseconds(0))) {
      // Free: whatever the pid file still names was killed while it held it.
      (void)base::fs::removeFile(files.pid_file);
      return true;
    } else if (!base::is(look.error(), base::ErrLockBusy)) {
      // A path that does not exist has no holder and counts as free. Other errors give false at
      // once, without using up the limit.
      return base::is(look.error(), base::ErrNotExist);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookPause);
  }
}

base::Error lockHeldByOther(const WorkerFiles& files, std::string_view what) {
  return base::Error(std::string(what) + " lock " + files.lock_file +
                     " is held by a process that is not a " + std::string(what));
}

bool awaitWorkerHolding(const WorkerFiles& files, pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read before either reason to give up is tested, so a limit of 0 still gets one look. A
    // failed read counts as "not yet".
    if (auto recorded = readWorkerPID(files.pid_file); recorded && *recorded == pid) return true;
    if (!process::running(pid) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookPause);
  }
}

namespace {

// Where the registry path of a worker's command line starts, and its
// value: nothing when it gives none.
std::pair<std::size_t, std::optional<std::string>> configWords(
    const std::vector<std::string>& argv) {
  constexpr std::string_view kConfig = "--config";
  // The option counts only directly after the program: "tarvik --config /r bot" gives {3, "/r"},
  // and "tarvik --config=/r bot" gives {2, "/r"}.
  if (argv.size() > 2 && argv[1] == kConfig) return {3, argv[2]};
  // The length test keeps the index on the next line in range, and the '=' test there rejects
  // longer words such as "--configure".
  if (argv.size() > 1 && argv[1].starts_with(kConfig) && argv[1].size() > kConfig.size() &&
      argv[1][kConfig.size()] == '=') {
    return {2, argv[1].substr(kConfig.size() + 1)};
  }
  return {1, std::nullopt};
}

std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here. It fails when
  // the path does not exist, which is why canonicalRegistryPath tries the directory next.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

bool isWorkerCommandLine(const std::vector<std::string>& argv, const WorkerCommandMatch& command) {
  if (argv.empty() || base::path::base(argv[0]) != kProgramName) return false;
  // Never more than argv.size(), as configWords checks the length before each larger index, so the
  // range below is valid and may be empty.
  const std::size_t at = configWords(argv).first;
  return command(
      std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end()));
}

std::string canonicalRegistryPath(std::string_view path, std::string_view cwd) {
  const std::string absolute = base::path::clean(
      base::path::isAbs(path) ? std::string(path) : base::path::join({cwd, path}));
  // For a missing "r" in /home/u, where /home/u links to /data/u, the first try fails and the
  // second gives /data/u/r. If the directory cannot be resolved either, the links stay as written.
  if (auto whole = realPath(absolute)) return *whole;
  if (auto dir = realPath(base::path::dir(absolute))) {
    return base::path::join({*dir, base::path::base(absolute)});
  }
  return absolute;
}

std::string servedRegistryPath(const process::ProcessInfo& p) {
  auto cwd = process::workingDirectory(p.pid);
  // The empty result never equals the non-empty path that discoverWorkerPIDs looks for, so an
  // unreadable process is left out of a search for one registry.
  if (!cwd) return "";
  std::string path(base::trimSpace(configWords(p.argv).second.value_or("")));
  if (path.empty()) {
    // As the program finds its registry when none is given.
    auto fallback = cluster::DefaultConfigPathIn(
        [&](const char* name) { return process::environmentValue(p.pid, name); });
    if (!fallback) return "";
    path = *fallback;
  }
  // A relative path is taken from the worker's own directory, not from that of the process asking.
  return canonicalRegistryPath(path, *cwd);
}

std::vector<pid_t> discoverWorkerPIDs(const std::string& config_path,
                                      const WorkerCommandMatch& command) {
  std::string wanted;
  if (!base::trimSpace(config_path).empty()) {
    wanted = canonicalRegistryPath(base::trimSpace(config_path),
                                   process::workingDirectory(::getpid()).value_or("/"));
  }
  std::vector<pid_t> found;
  const uid_t me = ::getuid();
  for (const auto& p : process::list()) {
    if (p.uid != me || !isWorkerCommandLine(p.argv, command)) continue;
    // With no registry wanted, the served path is not looked up at all and each matching process
    // is taken.
    if (wanted.empty() || servedRegistryPath(p) == wanted) found.push_back(p.pid);
  }
  return found;
}

std::vector<pid_t> terminateWorkers(const std::vector<pid_t>& pids,
                                    std::chrono::milliseconds grace) {
  if (pids.empty()) return {};
  for (pid_t p : pids) (void)process::signal(p, SIGTERM);
  if (!process::waitForStop(pids, grace)) {
    for (pid_t p : pids) (void)process::signal(p, SIGKILL);
    (void)process::waitForStop(pids, std::chrono::seconds(2));
  }
  // Signal results were dropped above, so the answer comes from looking at each process again.
  std::vector<pid_t> left;
  for (pid_t p : pids) {
    if (process::running(p)) left.push_back(p);
  }
  return left;
}

}  // namespace tarvik::cli

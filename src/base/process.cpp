#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd_wait.h"
#include "base/fs.h"

extern char** environ;

namespace tarvik::base::process {

bool running(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state follows the command name, which is in parentheses and may
  // itself hold parentheses: take the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  return (*stat)[close + 2] != 'Z';
}

Status signal(pid_t pid, int sig) {
  if (pid <= 0) return {};
  if (::kill(pid, sig) != 0 && errno != ESRCH) return fail(sysError("kill", errno));
  return {};
}

bool waitForStop(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = std::any_of(pids.begin(), pids.end(), [](pid_t p) { return running(p); });
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
}

Result<std::string> currentExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return fail("cannot find executable path");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<ProcessInfo> list() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) continue;
    auto cmdline = fs::readFile(base + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;
    ProcessInfo info{static_cast<pid_t>(pid), st.st_uid, {}};
    std::size_t start = 0;
    while (start < cmdline->size()) {
      std::size_t nul = cmdline->find('\0', start);
      if (nul == std::string::npos) nul = cmdline->size();
      info.argv.push_back(cmdline->substr(start, nul - start));
      start = nul + 1;
    }
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::optional<std::string> workingDirectory(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string buf(4096, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::string> environmentValue(pid_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  auto content = fs::readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return std::nullopt;
}

Result<pid_t> spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("empty command line");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.input_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, options.output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, options.output_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  char* const* env = options.envp != nullptr ? options.envp : environ;
  int rc = options.search_path
               ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env)
               : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(pathError("fork/exec", argv[0], rc));
  return pid;
}

Result<pid_t> spawnDetached(const std::vector<std::string>& argv, int output_fd) {
  auto pid = spawnChild(argv, {.output_fd = output_fd, .new_session = true});
  if (!pid) return pid;
  // The child stays ours while this process lives: a thread waits for it
  // so that a long-lived starter (the dashboard, a worker) keeps no zombie.
  try {
    std::thread([child = *pid] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child, running, is left to init to reap once
    // this process has ended.
  }
  return pid;
}

namespace {

std::optional<Error> failureOf(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    std::string name = descr ? descr : std::to_string(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  return std::nullopt;
}

// Appends what a child wrote, keeping no more than twice the bound between
// trims (so each byte is moved a bounded number of times).
void collect(CollectedRun& run, std::string_view data) {
  run.output.append(data);
  if (run.output.size() <= 2 * kCollectedOutputLimit) return;
  const std::size_t drop = run.output.size() - kCollectedOutputLimit;
  run.output.erase(0, drop);
  run.left_out += drop;
}

// The bound itself, with the kept end starting where a character does.
void keepEnd(CollectedRun& run) {
  if (run.output.size() <= kCollectedOutputLimit && run.left_out == 0) return;
  std::size_t drop = run.output.size() > kCollectedOutputLimit
                         ? run.output.size() - kCollectedOutputLimit
                         : 0;
  while (drop < run.output.size() &&
         (static_cast<unsigned char>(run.output[drop]) & 0xC0) == 0x80)
    ++drop;
  run.output.erase(0, drop);
  run.left_out += drop;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Ends the group that `leader` leads: a terminate to all of it, a kill for
// what is left once the leader has ended or `grace` has passed; then
// reaps the leader. The leader is left a zombie until then, so its number
// (the group's) cannot be taken by another process meanwhile.
void endGroup(pid_t leader, std::chrono::milliseconds grace) {
  ::kill(-leader, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((rc == 0 && info.si_pid == leader) || (rc < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-leader, SIGKILL);
  reap(leader);
}

// Ends the group `group` leads once this process has ended: a shell in a
// session of its own reads a pipe whose write end only this process holds
// (close-on-exec, and every child but the watcher closes what it does not
// name), so its read ends with this process, however that ended; it then
// ends the group as endGroup does. While this process lives, stop() ends
// the watcher and lets the pipe go.
class GroupWatcher {
 public:
  static Result<GroupWatcher> start(pid_t group, std::chrono::milliseconds grace) {
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
      const int err = errno;
      ::close(life[0]);
      ::close(life[1]);
      return fail(pathError("open", "/dev/null", err));
    }
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(grace).count();
    auto pid = spawnChild({"/bin/sh", "-c",
                           "read -r _; kill -s TERM -- \"-$1\"; sleep \"$2\"; "
                           "kill -s KILL -- \"-$1\"",
                           "sh", std::to_string(group), std::to_string(seconds)},
                          {.input_fd = life[0], .output_fd = null, .new_session = true});
    ::close(null);
    ::close(life[0]);
    if (!pid) {
      ::close(life[1]);
      return fail(pid.error());
    }
    return GroupWatcher(*pid, life[1]);
  }
  GroupWatcher(GroupWatcher&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), life_(std::exchange(other.life_, -1)) {}
  GroupWatcher& operator=(GroupWatcher&&) = delete;
  ~GroupWatcher() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
      pid_ = 0;
    }
    if (life_ >= 0) ::close(std::exchange(life_, -1));
  }

 private:
  GroupWatcher(pid_t pid, int life) : pid_(pid), life_(life) {}
  pid_t pid_;
  int life_;
};

// The shell a run's program is held in until its watcher stands: the
// program starts once a line comes on the shell's input, and never when
// that input ends first, as it does when the starter ends before then.
constexpr const char* kHeldStart = "read -r _ || exit 1; exec \"$@\" </dev/null";

}  // namespace

Result<CollectedRun> runCollectingUntil(const Context& ctx, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        const std::function<void(pid_t)>& spawned) {
  if (auto err = ctx.err()) return fail(*err);
  if (argv.empty()) return fail("empty command line");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fds[0]};
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fds[1]);
    return fail(sysError("pipe", err));
  }
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> held{"/bin/sh", "-c", kHeldStart, "sh"};
  held.insert(held.end(), argv.begin(), argv.end());
  auto pid = spawnChild(held, {.input_fd = gate[0],
                               .output_fd = fds[1],
                               .envp = envp.data(),
                               .new_session = true});
  ::close(fds[1]);
  ::close(gate[0]);
  if (!pid) {
    ::close(gate[1]);
    return fail(pid.error());
  }
  if (spawned) spawned(*pid);
  auto watcher = GroupWatcher::start(*pid, kGroupGrace);
  if (!watcher) {
    ::close(gate[1]);
    endGroup(*pid, kGroupGrace);
    return fail(watcher.error());
  }
  // The watcher stands: the program may start.
  (void)!::write(gate[1], "\n", 1);
  ::close(gate[1]);
  CollectedRun run;
  char buf[16384];
  for (;;) {
    // Checked first: a child that never stops writing is still ended.
    Status ready = ctx.done() ? fail(*ctx.err()) : waitReady(ctx, fds[0], POLLIN);
    if (!ready) {
      endGroup(*pid, kGroupGrace);
      return fail(ready.error());
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collect(run, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  keepEnd(run);
  run.failure = failureOf(reap(*pid));
  return run;
}

Result<CollectedRun> runCollecting(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto pid = spawnChild(argv, {.output_fd = fds[1], .envp = envp.data(), .search_path = true});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  CollectedRun run;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collect(run, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  keepEnd(run);
  run.failure = failureOf(reap(*pid));
  return run;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& drop,
                                         const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    out.emplace_back(entry);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

}  // namespace tarvik::base::process

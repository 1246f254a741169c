// Local processes: starting a detached child from an argument list, telling
// whether a process runs, signalling and waiting, and reading the process
// table (Linux /proc).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvik::base::process {

// True when the process exists and is not a zombie; false for pid <= 0.
[[nodiscard]] bool running(pid_t pid);

// Sends `sig`. A pid <= 0 and a process that has already gone are no error.
[[nodiscard]] Status signal(pid_t pid, int sig);

// True as soon as none of the pids runs; false once one still runs after
// `limit`. Checks at once, then every 120 ms.
[[nodiscard]] bool waitForStop(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// The absolute path of the running executable.
[[nodiscard]] Result<std::string> currentExecutable();

struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<std::string> argv;
};

// Every process whose details can be read, in ascending pid order.
[[nodiscard]] std::vector<ProcessInfo> list();

// The working directory of a process (of this user); nothing when it
// cannot be read.
[[nodiscard]] std::optional<std::string> workingDirectory(pid_t pid);
// The value of `name` in the environment a process (of this user) started
// with; nothing when it is not set or cannot be read.
[[nodiscard]] std::optional<std::string> environmentValue(pid_t pid, std::string_view name);

// How spawnChild starts its child.
struct SpawnOptions {
  int input_fd = -1;            // the child's standard input; -1: /dev/null
  int output_fd = -1;           // the child's standard output and error
  char* const* envp = nullptr;  // null: this process's environment
  bool search_path = false;     // argv[0] searched in PATH
  bool new_session = false;     // the child leads a session (and group) of its own
};

// Starts `argv` with standard input from options.input_fd, standard output and
// error to options.output_fd, every other descriptor closed, default signal
// dispositions and an empty signal mask, in the current directory. The
// caller waits for the child. Errors "fork/exec <argv[0]>: <reason>", with
// the error number kept.
[[nodiscard]] Result<pid_t> spawnChild(const std::vector<std::string>& argv,
                                       const SpawnOptions& options);

// Starts `argv` (argv[0] is the program path, not searched in PATH) in the
// background, as spawnChild does with the current environment, in a session
// of its own with no controlling terminal: a terminal that closes, or a
// signal to the caller's group, does not reach it. A thread of this process
// reaps the child when it ends, so the caller must not wait for it; once
// this process has ended, init does.
[[nodiscard]] Result<pid_t> spawnDetached(const std::vector<std::string>& argv, int output_fd);

// What a finished child wrote and how it ended. The output kept is its
// end, at most kCollectedOutputLimit bytes, cut where a character starts:
// what went wrong is told last (a compiler's last lines); `left_out`
// counts the bytes before it that were dropped.
inline constexpr std::size_t kCollectedOutputLimit = 64 * 1024;
struct CollectedRun {
  std::string output;          // standard output and error together
  std::optional<Error> failure;  // "exit status N", "signal: <name>"; none on success
  std::size_t left_out = 0;
};
// Runs `argv` (argv[0] searched in PATH) in the current directory with
// exactly `env` ("NAME=value" entries), standard input from /dev/null and
// every other descriptor closed, and waits for it. Fails only when it
// cannot be started.
[[nodiscard]] Result<CollectedRun> runCollecting(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env);

// As runCollecting, with the child leading a process group (and session)
// of its own, so that it and whatever it starts can be ended together: when
// `ctx` ends (a stop or its deadline), the group is sent SIGTERM, then
// SIGKILL once the child has ended or kGroupGrace has passed, the child is
// reaped, and the run fails with the context's error. A terminal's signals
// do not reach the group; the context carries them. The group does not
// outlive this process either: a watcher in a session of its own ends it
// the same way once this process has ended, however it ended (a KILL
// included), and is itself ended when the run is. The program starts only
// once that watcher stands, under a shell that `exec`s it (found in the
// PATH of `env`; one that cannot be found fails the run as the shell says,
// exit status 127): a process ended before then leaves nothing running.
// `spawned`, when given, is called with the child's pid before its watcher
// starts, the point where the program is still held.
inline constexpr std::chrono::milliseconds kGroupGrace{5000};
[[nodiscard]] Result<CollectedRun> runCollectingUntil(
    const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::function<void(pid_t)>& spawned = {});

// This process's environment without the entries named in `drop`, then
// `add` ("NAME=value") appended.
[[nodiscard]] std::vector<std::string> environmentWith(const std::vector<std::string>& drop,
                                                       const std::vector<std::string>& add);

}  // namespace tarvik::base::process

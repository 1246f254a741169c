// Background workers of this program (the Telegram bot, the scheduler):
// `tarvik [--config PATH] <words...>` started by any process and found
// again in the process table, so that any process can stop a worker that
// another one started, and a pid reused by an unrelated process is never
// taken for a worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvik::cli {

// The words after the program and its "--config PATH".
using WorkerCommandMatch = std::function<bool(const std::vector<std::string>& words)>;

// Whether `argv` is, structurally, this program, then "--config" and
// exactly `config_path` (when it is not blank; any or none when it is),
// then words that `command` accepts.
[[nodiscard]] bool isWorkerCommandLine(const std::vector<std::string>& argv,
                                       const std::string& config_path,
                                       const WorkerCommandMatch& command);

// The running processes of this user whose command line matches, in
// process-table order.
[[nodiscard]] std::vector<pid_t> discoverWorkerPIDs(const std::string& config_path,
                                                    const WorkerCommandMatch& command);

// Sends terminate to each pid, waits up to `grace` for all to end, then
// kill and up to 2 s more. Returns the pids still running after that.
[[nodiscard]] std::vector<pid_t> terminateWorkers(const std::vector<pid_t>& pids,
                                                  std::chrono::milliseconds grace);

}  // namespace tarvik::cli

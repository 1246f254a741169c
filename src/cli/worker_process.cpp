#include "cli/worker_process.h"

#include <unistd.h>

#include <csignal>

#include "base/path.h"
#include "base/process.h"

namespace tarvik::cli {

namespace process = base::process;

namespace {
constexpr std::string_view kProgramName = "tarvik";
}  // namespace

bool isWorkerCommandLine(const std::vector<std::string>& argv, const std::string& config_path,
                         const WorkerCommandMatch& command) {
  if (argv.empty() || base::path::base(argv[0]) != kProgramName) return false;
  std::size_t at = 1;
  if (!config_path.empty()) {
    if (argv.size() < 3 || argv[1] != "--config" || argv[2] != config_path) return false;
    at = 3;
  } else if (argv.size() > 2 && argv[1] == "--config") {
    at = 3;
  }
  return command(
      std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end()));
}

std::vector<pid_t> discoverWorkerPIDs(const std::string& config_path,
                                      const WorkerCommandMatch& command) {
  std::vector<pid_t> found;
  const uid_t me = ::getuid();
  for (const auto& p : process::list()) {
    if (p.uid == me && isWorkerCommandLine(p.argv, config_path, command)) found.push_back(p.pid);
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
  std::vector<pid_t> left;
  for (pid_t p : pids) {
    if (process::running(p)) left.push_back(p);
  }
  return left;
}

}  // namespace tarvik::cli

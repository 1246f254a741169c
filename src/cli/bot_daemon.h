// The Telegram bot worker's processes: `tarvik [--config PATH] bot telegram
// run --poll D` started in the background by any process of the program,
// tracked by a pid file and found again in the process table, so that any
// process can stop the worker another one started.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cluster/service.h"

namespace tarvik::cli {

struct BotPaths {
  std::string pid_file;  // <data dir>/bot/telegram/bot.pid
  std::string log_file;  // <data dir>/bot/telegram/bot.log
};
[[nodiscard]] BotPaths telegramBotPaths(const cluster::Service* service);

struct BotPID {
  pid_t pid = 0;
  bool running = false;
};
// The pid file's process. A missing file fails with an error carrying
// ErrNotExist; "empty pid file: %s" and "invalid pid in %s" otherwise.
[[nodiscard]] base::Result<BotPID> readTelegramBotPID(const std::string& pid_file);

// The bot workers of that registry, of this user, in process-table order. A
// process counts only when its argument list is, structurally, this
// program, then "--config" and exactly this path (when the path is not
// blank), then "bot telegram run".
[[nodiscard]] std::vector<pid_t> discoverTelegramBotPIDs(const std::string& config_path);

struct BotStart {
  pid_t pid = 0;
  std::string log_file;
};

// The executable that is started as the worker; empty means this program.
// Tests point it at a stand-in.
struct BotDaemonOptions {
  std::string executable;
};

// Marks this process as the bot worker of that registry (the resolved
// path), for the commands its chat lines run: a start of that registry's
// worker then finds this process, and a restart is refused.
void markBotWorkerProcess(const std::string& config_path);
[[nodiscard]] bool inBotWorkerProcess();

// Starts the worker unless one already runs (then returns that one).
[[nodiscard]] base::Result<BotStart> startTelegramBotDaemon(const cluster::Service* service,
                                                            const std::string& config_path,
                                                            base::Duration poll,
                                                            const BotDaemonOptions& options = {});
// Terminates every worker of the registry (kill after 4 s), removes the pid
// file. Nothing running is a success. Never signals this process: a worker
// that runs a stop for itself ends through its settings instead.
[[nodiscard]] base::Status stopTelegramBotDaemon(const cluster::Service* service,
                                                 const std::string& config_path);
[[nodiscard]] base::Result<BotStart> restartTelegramBotDaemon(const cluster::Service* service,
                                                              const std::string& config_path,
                                                              base::Duration poll,
                                                              const BotDaemonOptions& options = {});
// Starts the worker when enabled, stops it otherwise.
[[nodiscard]] base::Status syncTelegramBotDaemon(const cluster::Service* service,
                                                 const std::string& config_path, bool enabled,
                                                 base::Duration poll,
                                                 const BotDaemonOptions& options = {});

}  // namespace tarvik::cli

// The Telegram bot worker's processes: `tarvik [--config PATH] bot telegram
// run --poll D` started in the background by any process of the program,
// holding its worker lock and recording its pid there, and found again in
// the process table, so that any process can stop the worker another one
// started.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/worker_process.h"
#include "cluster/service.h"

namespace tarvik::cli {

struct BotPaths {
  std::string pid_file;  // <data dir>/bot/telegram/bot.pid
  std::string log_file;  // <data dir>/bot/telegram/bot.log
};
[[nodiscard]] BotPaths telegramBotPaths(const cluster::Service* service);
// The worker's lock "worker.lock" (which `bot telegram run` holds), its pid
// file bot.pid and the control lock "control.lock", beside the pid file.
[[nodiscard]] WorkerFiles telegramBotWorkerFiles(const cluster::Service* service);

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

// The worker that holds the lock, as its pid file records it: pid 0 when
// there is no readable record; running only when that pid is a live worker
// of this registry (a dead or reused pid is not).
[[nodiscard]] BotPID telegramBotWorker(const cluster::Service* service,
                                       const std::string& config_path);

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
// path), for the commands that run inside it: a start of that registry's
// worker then finds this process, and a restart (which would end the
// process running it) is refused. What a chat line may run is decided by
// its channel, not by this.
void markBotWorkerProcess(const std::string& config_path);
[[nodiscard]] bool inBotWorkerProcess();

// Under the control lock: the worker that holds the lock when one runs,
// else a new one, returned once it holds the lock (and has written its
// pid). "telegram bot worker did not start; see <log>" when it ended, or
// held no lock within 30 s (it is then killed).
[[nodiscard]] base::Result<BotStart> startTelegramBotDaemon(const cluster::Service* service,
                                                            const std::string& config_path,
                                                            base::Duration poll,
                                                            const BotDaemonOptions& options = {});
// Under the control lock: terminates every worker of the registry (kill
// after 4 s) and returns once the worker lock is free (up to 2 s more),
// removing a pid file that a killed worker left. Nothing running is a
// success. Never signals this process: a worker that runs a stop for
// itself ends through its settings instead.
[[nodiscard]] base::Status stopTelegramBotDaemon(const cluster::Service* service,
                                                 const std::string& config_path);
// Under one hold of the control lock, with the settings read there: when
// they are enabled, checkTelegramBotStart on their token (refused before
// anything is stopped), the stop and the start; when they are not, only
// the stop, and a BotStart with pid 0.
[[nodiscard]] base::Result<BotStart> restartTelegramBotDaemon(const cluster::Service* service,
                                                              const std::string& config_path,
                                                              base::Duration poll,
                                                              const BotDaemonOptions& options = {});

// A change of the stored settings; what it stored.
using TelegramSettingsChange = std::function<base::Result<cluster::Telegram>()>;

struct TelegramBotChange {
  std::optional<cluster::Telegram> stored;  // once the change was stored
  pid_t pid = 0;                            // the running worker when stored enabled
  base::Status status;  // the change's error, else the start's or the stop's
};

// Under one hold of the control lock: stores the change, then starts the
// worker when the stored settings are enabled and stops it otherwise, so
// that no other change, start or stop comes between the two: whatever mix
// of these runs at once, the stored flag ends on exactly when a worker
// runs. Nothing is started or stopped when the change fails.
[[nodiscard]] TelegramBotChange syncTelegramBotDaemon(const cluster::Service* service,
                                                      const std::string& config_path,
                                                      const TelegramSettingsChange& change,
                                                      base::Duration poll,
                                                      const BotDaemonOptions& options = {});

}  // namespace tarvik::cli

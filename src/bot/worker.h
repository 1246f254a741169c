// The Telegram bot worker: the long-polling loop behind `bot telegram run`.
// It answers allowed senders (help, replies of its hooks, and every other
// command through the in-process runner), denies everyone else, runs the
// alert hooks between polls and the sampler hook on a thread of its own.
//
// Threads: the loop, its hooks and the runner run on the calling thread;
// the sampler on one more, joined before the loop returns. The log is
// shared by both and writes whole lines.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bot/telegram_api.h"
#include "cluster/model.h"
#include "cluster/service.h"

namespace tarvik::bot {

// A line writer that several threads may share.
class LineLog {
 public:
  // With a `service`, an entry holds none of its registry's secrets
  // (cluster::workerLogEntry); it must outlive the log.
  explicit LineLog(std::ostream& out, const cluster::Service* service = nullptr)
      : out_(out), service_(service) {}
  // Writes the text as one log entry (base::logEntry), one line and a line
  // feed in one piece, then flushes.
  void line(std::string_view text);

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
  const cluster::Service* service_;
};

// What a hook gets from the loop: the loop's context and client, the
// worker's Service, the settings of this cycle and the log.
struct WorkerCall {
  const base::Context& ctx;
  TelegramClient& client;
  cluster::Service& service;
  const cluster::Telegram& settings;
  LineLog& log;
};

// The pieces that plug into the loop. Each may be empty.
struct WorkerHooks {
  // At the start of a cycle, at most once per 60 s each (the first cycle
  // runs both), VM alerts first.
  std::function<void(const WorkerCall&)> vm_alerts;
  std::function<void(const WorkerCall&)> sustained_net_alerts;
  // Offered every allowed command but "help" before the runner; true when
  // it answered the chat itself.
  std::function<bool(const WorkerCall&, std::int64_t chat_id, const std::string& command)>
      usage_reply;
  // Runs on its own thread until its context ends (when the loop ends).
  std::function<void(const base::Context&, cluster::Service&, LineLog&)> sampler;
};

// The hooks the program's worker runs with (worker_hooks.cpp).
[[nodiscard]] WorkerHooks defaultWorkerHooks();

struct WorkerOptions {
  // The API base address; empty means cli::telegramAPIBase().
  std::string api_base;
  WorkerHooks hooks;
  // Called once, when the worker holds its lock and before its first call:
  // a start that fails says nothing of starting.
  std::function<void()> started;
};

// Runs until the settings stop the worker (no error), or the context ends
// (its error). Fails at once, before any call, on what
// cli::checkTelegramBotStart refuses (a bad API base, a token of the wrong
// shape), or on another worker holding this registry's worker lock
// ("bot/telegram/worker.lock" in the data directory; after up to
// cli::kWorkerLockWait). While it runs it holds that lock and its pid is in
// "bot/telegram/bot.pid".
[[nodiscard]] base::Status runTelegramBotLoop(const base::Context& ctx, cluster::Service& service,
                                              const std::string& config_path, base::Duration poll,
                                              std::ostream& log, const cluster::Telegram& settings,
                                              const WorkerOptions& options);

// The entry the process hands to src/cli for `bot telegram run`; `started`
// as WorkerOptions::started.
[[nodiscard]] base::Status runBotWorker(const base::Context& ctx, cluster::Service& service,
                                        const std::string& config_path, base::Duration poll,
                                        std::ostream& log, const cluster::Telegram& settings,
                                        const std::function<void()>& started);

}  // namespace tarvik::bot

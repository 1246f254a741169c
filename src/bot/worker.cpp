#include "bot/worker.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/log_line.h"
#include "base/path.h"
#include "base/text.h"
#include "bot/chat_text.h"
#include "bot/offset_file.h"
#include "cli/bot_daemon.h"
#include "cli/command_exec.h"
#include "cli/telegram_ids.h"
#include "cluster/registry_secrets.h"

namespace tarvik::bot {

using base::fail;
using base::Status;

namespace {

constexpr int kLongPollSeconds = 50;
constexpr auto kAlertSpacing = std::chrono::seconds(60);
constexpr auto kMinBackoff = std::chrono::milliseconds(500);
constexpr auto kConfirmLimit = std::chrono::seconds(10);

// The sampler's thread, ended and joined when the loop leaves by any road.
class SamplerThread {
 public:
  SamplerThread(const base::Context& parent, const WorkerHooks& hooks, cluster::Service& service,
                LineLog& log)
      : ctx_(base::Context::withCancel(parent)) {
    if (!hooks.sampler) return;
    thread_ =
        std::thread([fn = hooks.sampler, ctx = ctx_, &service, &log] { fn(ctx, service, log); });
  }
  ~SamplerThread() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  SamplerThread(const SamplerThread&) = delete;
  SamplerThread& operator=(const SamplerThread&) = delete;

 private:
  base::Context ctx_;
  std::thread thread_;
};

class Worker {
 public:
  Worker(const base::Context& ctx, cluster::Service& service, std::string config,
         base::Duration poll, LineLog& log, cluster::Telegram settings, std::string api_base,
         const WorkerHooks& hooks, std::optional<base::FileLock>& ending_control)
      : ctx_(ctx),
        service_(service),
        config_(std::move(config)),
        poll_(poll),
        log_(log),
        settings_(std::move(settings)),
        api_base_(std::move(api_base)),
        hooks_(hooks),
        ending_control_(ending_control),
        offset_path_(offsetFilePath(service.DataDir())) {}

  Status run();

 private:
  // Re-reads the settings; the stop line when they stop the worker.
  std::optional<std::string_view> refreshSettings();
  // The stop line when the settings still stop the worker once it holds
  // the control lock (kept in ending_control_ until the worker lock is
  // let go); nothing when they changed meanwhile.
  base::Result<std::optional<std::string_view>> confirmStop();
  void useToken();
  void runAlerts();
  void handle(const TgUpdate& update);
  void send(std::int64_t chat_id, std::string_view html);
  void advanceOffset(std::int64_t next);
  WorkerCall call() { return {ctx_, *client_, service_, settings_, log_}; }

  const base::Context& ctx_;
  cluster::Service& service_;
  std::string config_;
  base::Duration poll_;
  LineLog& log_;
  cluster::Telegram settings_;
  std::string api_base_;
  const WorkerHooks& hooks_;
  std::optional<base::FileLock>& ending_control_;
  std::string offset_path_;

  std::set<std::int64_t> allowed_;
  std::unique_ptr<TelegramClient> client_;
  std::string token_;  // the client's
  std::string bot_id_;
  std::int64_t offset_ = 0;
  std::optional<base::Context::Clock::time_point> last_vm_, last_net_;
};

std::optional<std::string_view> Worker::refreshSettings() {
  auto fresh = service_.GetTelegram();
  // A registry that cannot be read keeps the settings in hand.
  if (fresh) {
    if (!fresh->enabled) return "telegram bot disabled in config, stopping worker";
    if (base::trimSpace(fresh->token).empty())
      return "telegram bot token is empty in config, stopping worker";
    if (fresh->allowed_user_ids.empty())
      return "telegram bot allowed_user_ids is empty in config, stopping worker";
    settings_ = std::move(*fresh);
  }
  allowed_ =
      std::set<std::int64_t>(settings_.allowed_user_ids.begin(), settings_.allowed_user_ids.end());
  return std::nullopt;
}

// A token changed in the settings means another bot: the batch taken from
// the bot in hand is confirmed to it first (the next poll would have), then
// a client for the other one, and that bot's own saved offset.
void Worker::useToken() {
  std::string token(base::trimSpace(settings_.token));
  if (client_ && token == token_) return;
  if (client_ && offset_ > 0) {
    auto limit = base::Context::withTimeout(ctx_, kConfirmLimit);
    if (auto st = client_->confirmUpdates(limit, offset_); !st) {
      log_.line("telegram confirm before the token switch failed: " + st.error().message());
    }
  }
  client_ = std::make_unique<TelegramClient>(api_base_, token);
  token_ = token;
  bot_id_ = cli::telegramBotID(token);
  offset_ = loadOffset(offset_path_, bot_id_);
}

void Worker::runAlerts() {
  const auto now = base::Context::Clock::now();
  if (!last_vm_ || now - *last_vm_ > kAlertSpacing) {
    last_vm_ = now;
    if (hooks_.vm_alerts) hooks_.vm_alerts(call());
  }
  const auto later = base::Context::Clock::now();
  if (!last_net_ || later - *last_net_ > kAlertSpacing) {
    last_net_ = later;
    if (hooks_.sustained_net_alerts) hooks_.sustained_net_alerts(call());
  }
}

void Worker::send(std::int64_t chat_id, std::string_view html) {
  // Whatever a reply holds (a task's output, a log line), the bot's own
  // token is not in it.
  auto st = client_->sendHTML(ctx_, chat_id, withoutToken(html, token_));
  // A send that got no reply changes nothing; a refusal is worth a line.
  if (!st && base::is(st.error(), ErrTelegramRefused)) log_.line(st.error().message());
}

// The offset is on disk before the update it passes is handled: a worker
// that dies in a command never runs that command again.
void Worker::advanceOffset(std::int64_t next) {
  if (next <= offset_) return;
  offset_ = next;
  if (auto st = saveOffset(offset_path_, bot_id_, offset_); !st) {
    log_.line("telegram offset save failed: " + st.error().message());
  }
}

void Worker::handle(const TgUpdate& update) {
  if (!update.has_message) return;
  const TgMessage& m = update.message;
  if (base::trimSpace(m.text).empty()) return;
  if (!allowed_.contains(m.from.id)) {
    send(m.chat.id, formatBotAccessDeniedHTML(m.from.id));
    return;
  }
  const std::string command = normalizeTelegramCommand(m.text);
  if (command.empty()) return;
  if (command == "help") {
    send(m.chat.id, formatBotHelpHTML());
    return;
  }
  if (hooks_.usage_reply && hooks_.usage_reply(call(), m.chat.id, command)) return;
  auto result = cli::runBrannocScopedCommand(&service_, config_, command,
                                             {.allowShellEscape = false,
                                              .forceStatsOnce = true,
                                              .blockBotRun = true,
                                              .stripEscapes = true,
                                              .embeddedConsole = false,
                                              .channel = cli::Channel::chat});
  // Before the reply is cut into messages, so no piece holds part of it.
  const std::string text = withoutToken(result.text, token_);
  for (const auto& message : formatBotCommandReplyHTML(command, text, result.code)) {
    send(m.chat.id, message);
  }
  // A chart the line made by itself goes to the chat; its private directory
  // is already gone.
  for (const auto& file : result.files) {
    if (!file.name.ends_with(".png")) continue;
    if (auto st = client_->sendPhoto(ctx_, m.chat.id, file.name, file.content, ""); !st) {
      log_.line(st.error().message());
    }
  }
}

base::Result<std::optional<std::string_view>> Worker::confirmStop() {
  auto control = cli::takeWorkerControlToEnd(cli::telegramBotWorkerFiles(&service_), ctx_);
  if (!control) {
    if (auto e = ctx_.err()) return fail(*e);
    log_.line("telegram bot control lock: " + control.error().message());
    return refreshSettings();
  }
  auto stop = refreshSettings();
  if (stop) ending_control_ = std::move(*control);
  return stop;
}

Status Worker::run() {
  SamplerThread sampler(ctx_, hooks_, service_, log_);
  for (;;) {
    if (refreshSettings()) {
      auto stop = confirmStop();
      if (!stop) return fail(stop.error());
      if (*stop) {
        log_.line(**stop);
        return {};
      }
    }
    useToken();
    runAlerts();
    auto polled = client_->getUpdates(ctx_, offset_, kLongPollSeconds);
    if (!polled) {
      // Only the worker's own context ends it; a request's own limit is
      // just another failed poll.
      if (auto e = ctx_.err()) return fail(*e);
      log_.line("telegram poll failed: " + polled.error().message());
      if (!ctx_.sleepFor(std::max<base::Duration>(poll_, kMinBackoff))) return fail(*ctx_.err());
      continue;
    }
    // Settings changed while the poll waited count for what it brought: a
    // user removed meanwhile is denied.
    if (!polled->updates.empty()) {
      if (auto fresh = service_.GetTelegram(); fresh && !fresh->allowed_user_ids.empty()) {
        allowed_ =
            std::set<std::int64_t>(fresh->allowed_user_ids.begin(), fresh->allowed_user_ids.end());
      }
    }
    for (const auto& skipped : polled->skipped) {
      if (skipped.update_id && *skipped.update_id < offset_) continue;  // already passed
      const std::string id = skipped.update_id ? " " + std::to_string(*skipped.update_id) : "";
      log_.line("telegram update" + id + " skipped: " + skipped.error);
    }
    for (const auto& update : polled->updates) {
      if (auto e = ctx_.err()) return fail(*e);
      if (update.update_id < offset_) continue;  // already taken
      advanceOffset(update.update_id + 1);
      handle(update);
    }
    advanceOffset(polled->next_offset);
  }
}

}  // namespace

void LineLog::line(std::string_view text) {
  // Node names and replies go into the line: it stays one line, clean.
  const std::string entry =
      service_ ? cluster::workerLogEntry(*service_, text) : base::logEntry(text);
  std::lock_guard lock(mu_);
  out_ << entry;
  out_.flush();
}

Status runTelegramBotLoop(const base::Context& ctx, cluster::Service& service,
                          const std::string& config_path, base::Duration poll, std::ostream& log,
                          const cluster::Telegram& settings, const WorkerOptions& options) {
  auto api_base = cli::checkTelegramBotStart(settings.token, options.api_base);
  if (!api_base) return fail(api_base.error());
  const cli::WorkerFiles files = cli::telegramBotWorkerFiles(&service);
  if (auto st = base::fs::mkdirAll(base::path::dir(files.lock_file), 0700); !st)
    return fail(st.error());
  // Let go after the worker lock when the settings end the worker.
  std::optional<base::FileLock> ending_control;
  auto lock = cli::WorkerLock::take(files, cli::kWorkerLockWait);
  if (!lock) {
    if (base::is(lock.error(), base::ErrLockBusy)) {
      return fail("another telegram bot worker is running for this registry");
    }
    return fail(lock.error());
  }
  if (options.started) options.started();
  LineLog lines(log, &service);
  Worker worker(ctx, service, config_path, poll, lines, settings, *api_base, options.hooks,
                ending_control);
  return worker.run();
}

Status runBotWorker(const base::Context& ctx, cluster::Service& service,
                    const std::string& config_path, base::Duration poll, std::ostream& log,
                    const cluster::Telegram& settings, const std::function<void()>& started) {
  return runTelegramBotLoop(ctx, service, config_path, poll, log, settings,
                            {.api_base = "", .hooks = defaultWorkerHooks(), .started = started});
}

}  // namespace tarvik::bot

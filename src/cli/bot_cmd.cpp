// The `bot` family: `bot telegram` (alias `tg`) set, show, disable, restart,
// logs and run.
#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/bot_daemon.h"
#include "cli/channel_gate.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/log_tail.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "cli/telegram_ids.h"
#include "cluster/key_file.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

// Used as the default of --poll in restart and run, and handed to the daemon by set and disable,
// which have no such option. A worker started by set therefore gets two seconds on its command
// line.
constexpr auto kDefaultPoll = 2s;

// Parses a subcommand's words: nullopt to go on, else the exit code (0 for
// help, 2 for an option error or left-over words, after the usage line).
std::optional<int> parseSub(App& app, OptionSet& set, const Words& words, std::string_view usage) {
  // Accepting any number of words here lets left-over ones reach args(), so that they are answered
  // below with the subcommand's own usage line.
  set.takesWords(OptionSet::kAnyWords);
  auto parsed = set.parse(words);
  if (parsed.help()) return 0;
  if (!parsed.ok()) return 2;
  if (!parsed.args().empty()) {
    app.err << usage << "\n";
    return 2;
  }
  return std::nullopt;
}

// One method per subcommand, each taking the words after its name and returning the exit code: 0
// for done or help, 2 for bad usage or a refusal. The object holds references to the app and the
// service, so it must not outlive the call that made it. The config path is kept as given; the
// daemon functions trim it and fall back to the service's path themselves.
class BotTelegram {
 public:
  BotTelegram(App& app, cluster::Service& service, std::string config, bool json)
      : app_(app), service_(service), config_(std::move(config)), json_(json) {}

  int set(const Words& words);
  int show(const Words& words);
  int disable(const Words& words);
  int restart(const Words& words);
  int logs(const Words& words);
  int run(const Words& words, const EntryPoints& entries);

 private:
  std::string logPath() const { return telegramBotPaths(&service_).log_file; }
  int failed(std::string_view what, const base::Error& e) {
    return printFailure(app_.err, fmt::format("telegram {}", what), e);
  }

  App& app_;
  cluster::Service& service_;
  std::string config_;
  bool json_;
};

// Collects the IDs from both options, obtains the token, checks everything, then stores the
// settings and starts or stops the worker in one call. Every usage check comes before
// syncTelegramBotDaemon, so an exit code of 2 means that nothing was stored and no process was
// touched.
int BotTelegram::set(const Words& words) {
  constexpr std::string_view kUsage =
      "usage: tarvik bot telegram set [--token <token>] --allow <id> [--allow <id> ...]";
  OptionSet set("bot telegram set", app_.err);
  auto& token = set.secret(base::SecretOption::kToken, "", "Telegram bot token");
  // On unless switched off: a plain set also starts the worker, while --enable=false stores the
  // token and IDs and has the worker stopped.
  auto& enable = set.toggle("enable", true, "Enable bot after updating config");
  auto& allow_ids = set.text("allow-ids", "", "Comma-separated Telegram user IDs");
  auto& allow = set.repeated("allow", "Allowed Telegram user ID (repeatable)");
  if (auto code = parseSub(app_, set, words, kUsage)) return *code;
  Int64SliceFlag ids;
  for (const auto& value : allow) {
    if (auto st = ids.Set(value); !st) {
      app_.err << "invalid value " << base::quote(value)
               << " for flag -allow: " << st.error().message() << "\n";
      set.usage();
      return 2;
    }
  }
  // Adds to the --allow values instead of replacing them: --allow 5 --allow-ids 6,7 passes 5, 6
  // and 7 to the normalization below. A blank value counts as not given, so it never reaches the
  // CSV parser.
  if (!base::trimSpace(allow_ids).empty()) {
    auto more = parseInt64CSV(allow_ids);
    if (!more) {
      app_.err << "telegram set: " << more.error().message() << "\n";
      return 2;
    }
    ids.ids.insert(ids.ids.end(), more->begin(), more->end());
  }
  const IDList normalized = normalizeInt64IDs(ids.ids);
  // Asked for only after the IDs have parsed, so a mistyped ID is reported without first making
  // the user enter a token.
  auto asked = secretOrAsk(app_, token, "Telegram bot token: ");
  if (!asked) return failed("set", asked.error());
  const std::string trimmed = std::move(*asked);
  if (trimmed.empty()) {
    app_.err << "telegram set: --token is required (" << cluster::kAskedAtTerminal << ")\n";
    return 2;
  }
  if (!validTelegramToken(trimmed)) {
    app_.err << "telegram set: " << kTelegramTokenShape << "\n";
    return 2;
  }
  if (normalized.empty()) {
    app_.err << "telegram set: at least one allowed telegram user id is required (--allow)\n";
    return 2;
  }
  // A worker that would refuse to start is refused here, before anything
  // is stored.
  if (enable) {
    // Skipped with --enable=false, because no worker will be started from these settings yet.
    if (auto check = checkTelegramBotStart(trimmed); !check) return failed("set", check.error());
  }
  const cluster::Telegram wanted{
      .enabled = enable, .token = trimmed, .allowed_user_ids = normalized};
  // The daemon code calls the lambda once it holds the control lock, so storing and starting
  // cannot be split by another command. If a worker of this registry already runs, it is kept and
  // its pid comes back.
  auto changed = syncTelegramBotDaemon(
      &service_, config_, [&] { return service_.SetTelegram(wanted); }, kDefaultPoll);
  // This error may come from the start or stop that follows the store, in which case the new
  // settings are already saved although the command fails.
  if (!changed.status) return failed("set", changed.status.error());
  // Dereferencing is sound only after the status check above: syncTelegramBotDaemon leaves stored
  // empty on some failures, but every success carries a value.
  const cluster::Telegram* stored = &*changed.stored;
  if (json_) {
    if (auto st = writeJSON(app_.out, withSecretsMasked(*stored)); !st)
      return failed("set", st.error());
    return 0;
  }
  app_.out << "Telegram bot config updated.\n";
  app_.out << fmt::format("Enabled: {} | Allowed IDs: {}\n", stored->enabled,
                          formatInt64IDs(stored->allowed_user_ids));
  // Decided by what was stored, not by the option. The pid is filled in only when the stored
  // settings are enabled, so it must not be printed otherwise.
  if (stored->enabled) {
    app_.out << fmt::format("Background worker: running (pid {})\n", changed.pid);
    app_.out << "Logs: " << logPath() << "\n";
  }
  return 0;
}

// Reads the settings and prints them without touching the worker, so "Enabled" tells what is
// configured, not whether a process runs.
int BotTelegram::show(const Words& words) {
  OptionSet set("bot telegram show", app_.err);
  auto& show_token = set.toggle("show-token", false, "Reveal token in plain text");
  if (auto code = parseSub(app_, set, words, "usage: tarvik bot telegram show [--show-token]"))
    return *code;
  // The chat is no place for the bot's own secret.
  if (show_token && app_.refusedOn("bot telegram show", "--show-token")) return 2;
  auto t = service_.GetTelegram();
  if (!t) return failed("show", t.error());
  if (json_) {
    // The JSON form follows the same rule as the text form: the token is masked unless
    // --show-token was given and was not refused above.
    if (auto st = writeJSON(app_.out, show_token ? *t : withSecretsMasked(*t)); !st)
      return failed("show", st.error());
    return 0;
  }
  const std::string token =
      show_token ? emptyFallback(t->token, "(empty)") : printableSecret(t->token);
  app_.out << "Enabled:      " << (t->enabled ? "true" : "false") << "\n";
  app_.out << "Token:        " << token << "\n";
  app_.out << "Allowed IDs:  " << formatInt64IDs(t->allowed_user_ids) << "\n";
  if (!t->updated_at.isZero()) app_.out << "Updated:      " << t->updated_at.rfc3339() << "\n";
  return 0;
}

// Goes through the same locked call as set, with DisableTelegram as the change, so that a start
// running at the same time cannot leave a worker behind the cleared flag. The poll interval
// matters only to a start.
int BotTelegram::disable(const Words& words) {
  OptionSet set("bot telegram disable", app_.err);
  if (auto code = parseSub(app_, set, words, "usage: tarvik bot telegram disable")) return *code;
  auto changed = syncTelegramBotDaemon(
      &service_, config_, [&] { return service_.DisableTelegram(); }, kDefaultPoll);
  if (!changed.status) return failed("disable", changed.status.error());
  const cluster::Telegram* t = &*changed.stored;
  if (json_) {
    if (auto st = writeJSON(app_.out, withSecretsMasked(*t)); !st)
      return failed("disable", st.error());
    return 0;
  }
  app_.out << "Telegram bot disabled. Allowed IDs: " << formatInt64IDs(t->allowed_user_ids) << "\n";
  app_.out << "Background worker: stopped\n";
  app_.out << "Logs: " << logPath() << "\n";
  return 0;
}

// Stops and starts the worker from the stored settings. Unlike set, which keeps a worker that
// already runs, this replaces the process, so it is the way to give the worker another --poll
// value.
int BotTelegram::restart(const Words& words) {
  OptionSet set("bot telegram restart", app_.err);
  auto& poll = set.duration("poll", kDefaultPoll, "Polling backoff for daemon run loop");
  if (auto code = parseSub(app_, set, words, "usage: tarvik bot telegram restart [--poll 2s]"))
    return *code;
  // A restart from inside the worker would end the process running it.
  if (inBotWorkerProcess()) {
    app_.err << "running `bot telegram restart` from bot channel is blocked\n";
    return 2;
  }
  // The settings are read under the control lock, so that a disable
  // running meanwhile is never undone.
  auto started = restartTelegramBotDaemon(&service_, config_, poll);
  if (!started) return failed("restart", started.error());
  // Pid 0 is the daemon code's sign that the settings are disabled and that only the stop was
  // done. A started worker has a pid of at least 1, so the two cannot be confused. This outcome
  // counts as a success.
  if (started->pid == 0) {
    if (json_) {
      base::JsonWriter w({.indent = "  "});
      w.beginObject();
      base::json::writeMember(w, "enabled", false);
      base::json::writeMember(w, "running", false);
      base::json::writeMember(w, "reason", "telegram is disabled in settings");
      w.endObject();
      if (!writeJSONTextOrReport(app_.out, app_.err, "telegram restart", w)) return 1;
    } else {
      app_.out << "Telegram bot is disabled in settings; background worker remains stopped.\n";
    }
    return 0;
  }
  if (json_) {
    base::JsonWriter w({.indent = "  "});
    w.beginObject();
    base::json::writeMember(w, "enabled", true);
    base::json::writeMember(w, "running", true);
    base::json::writeMember(w, "pid", started->pid);
    base::json::writeMember(w, "log_path", started->log_file);
    w.endObject();
    return writeJSONTextOrReport(app_.out, app_.err, "telegram restart", w) ? 0 : 1;
  }
  app_.out << fmt::format("Telegram bot restarted (pid {}).\n", started->pid);
  app_.out << "Logs: " << started->log_file << "\n";
  return 0;
}

// With the bot disabled it reports that and ends without reading the log. Otherwise it prints the
// worker's state and the last lines of its log.
int BotTelegram::logs(const Words& words) {
  OptionSet set("bot telegram logs", app_.err);
  auto& tail = set.integer("tail", 200, "Number of last log lines");
  if (auto code = parseSub(app_, set, words, "usage: tarvik bot telegram logs [--tail 200]"))
    return *code;
  // Only settings that were read and are disabled take this branch. If they cannot be read, the
  // command goes on to the log, which may be what is needed to find the cause.
  if (auto t = service_.GetTelegram(); t && !t->enabled) {
    // A worker left over from a disable is stopped only where a worker may
    // be stopped.
    if (app_.mayRun("bot telegram logs", kStopsStaleBotWorker))
      (void)stopTelegramBotDaemon(&service_, config_);
    if (json_) {
      base::JsonWriter w({.indent = "  "});
      w.beginObject();
      base::json::writeMember(w, "running", false);
      base::json::writeMember(w, "reason", "telegram is disabled");
      w.endObject();
      if (!writeJSONTextOrReport(app_.out, app_.err, "telegram logs", w)) return 1;
    } else {
      app_.out << "Telegram process is not running (disabled in settings).\n";
    }
    return 0;
  }
  const BotPaths paths = telegramBotPaths(&service_);
  const BotPID pid = telegramBotWorker(&service_, config_);
  auto lines = readLastLines(paths.log_file, static_cast<long>(tail), service_.DataDir());
  if (!lines) return failed("logs", lines.error());
  // Rewritten in place before either output is built, so the JSON and the text form show the same
  // lines.
  for (auto& l : *lines) l = app_.readable(l);
  if (json_) {
    base::JsonWriter w({.indent = "  "});
    w.beginObject();
    // JSON carries the lines even when no worker runs; the text form below ends before printing
    // them in that case.
    base::json::writeMember(w, "running", pid.running);
    base::json::writeMember(w, "pid", pid.pid);
    base::json::writeMember(w, "pid_path", paths.pid_file);
    base::json::writeMember(w, "log_path", paths.log_file);
    w.key("lines");
    w.beginArray();
    for (const auto& l : *lines) w.string(l);
    w.endArray();
    w.endObject();
    return writeJSONTextOrReport(app_.out, app_.err, "telegram logs", w) ? 0 : 1;
  }
  app_.out << "Running: " << (pid.running ? "true" : "false");
  // A pid can appear beside "false": when the recorded process has died or its pid now belongs to
  // another program, the output reads, for example, "Running: false (pid 812)".
  if (pid.pid > 0) app_.out << " (pid " << pid.pid << ")";
  app_.out << "\n";
  if (!pid.running) {
    app_.out << "Telegram process is not running.\n";
    return 0;
  }
  app_.out << "Log file: " << paths.log_file << "\n";
  if (lines->empty()) app_.out << "(log is empty)\n";
  for (const auto& l : *lines) app_.out << l << "\n";
  return 0;
}

// The worker itself, run in the foreground of this process; the daemon code starts this same
// subcommand in the background. The checks of the stored settings return 1, not 2, because the
// command line was right and the configuration is not.
int BotTelegram::run(const Words& words, const EntryPoints& entries) {
  OptionSet set("bot telegram run", app_.err);
  auto& poll = set.duration("poll", kDefaultPoll, "Polling backoff on errors");
  if (auto code = parseSub(app_, set, words, "usage: tarvik bot telegram run [--poll 2s]"))
    return *code;
  auto t = service_.GetTelegram();
  if (!t) return failed("run", t.error());
  const std::string token(base::trimSpace(t->token));
  if (token.empty()) {
    app_.err << "telegram run: bot token is not configured (use `tarvik bot telegram set ...`)\n";
    return 1;
  }
  if (t->allowed_user_ids.empty()) {
    app_.err << "telegram run: no allowed users configured\n";
    return 1;
  }
  if (!t->enabled) {
    app_.err << "telegram run: bot is disabled, enable it with `tarvik bot telegram set "
                "--enable=true ...`\n";
    return 1;
  }
  if (!validTelegramToken(token)) {
    app_.err << "telegram run: " << kTelegramTokenShape << "\n";
    return 1;
  }
  if (!entries.bot_worker) return app_.notAvailable("bot telegram run");
  // Resolved by the same rule as registryPath in the daemon code: the trimmed --config value, else
  // the service's path. The two must agree, since the daemon code compares the strings exactly to
  // recognise this process as the worker.
  std::string registry(base::trimSpace(config_));
  // Must come before the worker loop, so that commands run inside it already find the mark:
  // restart is then refused and a start returns this process.
  markBotWorkerProcess(registry.empty() ? service_.ConfigPath() : registry);
  // Handed to the worker as a callback, so the line appears when the worker calls it and not
  // before. The flush pushes it out at once, as the process may then run for a long time.
  auto started = [&] {
    app_.out << "Starting Telegram bot (allowed users: " << formatInt64IDs(t->allowed_user_ids)
             << ")\n";
    app_.out.flush();
  };
  // Runs until a stop signal ends the command's context.
  auto st = entries.bot_worker(ambientContext(), service_, config_, poll, app_.err, *t, started);
  // Cancellation is how a stop signal arrives here, so it counts as a normal end with exit code 0.
  if (!st && !base::is(st.error(), base::ErrCanceled)) return failed("run", st.error());
  app_.out << "Telegram bot stopped.\n";
  return 0;
}

int runBotTelegram(App& app, cluster::Service& service, const std::string& config,
                   const Words& words, bool json) {
  if (words.empty()) {
    app.printBotTelegramHelp();
    return 0;
  }
  // Case and surrounding blanks do not matter: "Show" and " show " both select show. Only the
  // first word is changed; the rest is passed on as typed, because tokens and other values may
  // depend on case.
  const std::string sub = base::toLower(base::trimSpace(words.front()));
  const Words rest(words.begin() + 1, words.end());
  if (sub == "-h" || sub == "help" || sub == "--help") {
    app.printBotTelegramHelp();
    return 0;
  }
  // Asked before any subcommand object exists, so a refused word ends with 2 and runs nothing. The
  // dispatch below uses the returned word.
  const auto gated = app.gatedWord("bot telegram", sub);
  if (!gated) return 2;
  BotTelegram bot(app, service, config, json);
  if (*gated == "set") return bot.set(rest);
  if (*gated == "show") return bot.show(rest);
  if (*gated == "disable") return bot.disable(rest);
  if (*gated == "restart") return bot.restart(rest);
  if (*gated == "logs") return bot.logs(rest);
  if (*gated == "run") return bot.run(rest, app.entries);
  app.err << "unknown telegram subcommand " << base::quote(words.front()) << "\n\n";
  app.printBotTelegramHelp();
  return 2;
}

}  // namespace

int App::runBot(const Words& words, const std::string& config, bool json) {
  if (words.empty()) {
    printBotHelp();
    return 0;
  }
  // A bare "bot" has printed its help by now without a service. Everything else needs one first,
  // so a failed open gives 1 even for "bot help".
  auto service = openService(*this, config);
  if (!service) return 1;
  const std::string first = base::toLower(base::trimSpace(words.front()));
  if (first == "-h" || first == "help" || first == "--help") {
    printBotHelp();
    return 0;
  }
  const auto gated = gatedWord("bot", first);
  if (!gated) return 2;
  if (*gated == "telegram" || *gated == "tg") {
    return runBotTelegram(*this, *service, config, Words(words.begin() + 1, words.end()), json);
  }
  err << "unknown bot command " << base::quote(words.front()) << "\n\n";
  printBotHelp();
  return 2;
}

void App::printBotHelp() {
  out << "tarvik bot commands:\n\n"
         "  telegram   Configure and run Telegram bot integration\n\n"
         "Run 'tarvik bot telegram --help' for details.\n";
}

// Written by hand beside the dispatch in runBotTelegram: a subcommand added or renamed there has
// to be changed here too.
void App::printBotTelegramHelp() {
  out << "tarvik bot telegram commands:\n\n"
         "  show       Show Telegram bot config\n"
         "  set        Set token and allowed Telegram user IDs\n"
         "  disable    Disable Telegram bot\n"
         "  restart    Restart Telegram bot background daemon\n"
         "  logs       Show bot logs\n"
         "  run        Start Telegram bot long-polling worker\n\n"
         "Examples:\n"
         "  tarvik bot telegram set --allow 111111111 --allow 222222222\n"
         "  tarvik bot telegram show\n"
         "  tarvik bot telegram restart\n"
         "  tarvik bot telegram logs --tail 100\n"
         "  tarvik bot telegram run\n";
}

}  // namespace tarvik::cli

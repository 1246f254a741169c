#include "cli/app.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "base/fd_streambuf.h"
#include "base/output_gate.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "base/way_out.h"
#include "cli/channel_gate.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cluster/normalize.h"
#include "history/network_store.h"

namespace tarvik::cli {
namespace {

// The exit code once both streams are flushed: a stream that failed fails
// the command. A failed result stream is named on the error stream, unless
// its reader is gone (a closed pipe says nothing, as with `cat`); a failed
// error stream can tell nobody.
// `command` names the command as its own failures do ("exec", "list").
int endOfOutput(int code, base::FdStreamBuf& out, base::FdStreamBuf& err, std::string_view command) {
  const auto out_failed = out.failure();
  const auto err_failed = err.failure();
  if (!out_failed && !err_failed) return code;
  if (out_failed && out_failed->sysErrno() != EPIPE) {
    std::ostream report(&err);
    if (!command.empty()) report << command << ": ";
    report << out_failed->message() << "\n" << std::flush;
  }
  return code != 0 ? code : 1;
}

}  // namespace

void Main(int argc, char** argv, EntryPoints entries) {
  Words args(argv + 1, argv + argc);
  // A reader that goes away is a failed write like any other, so the
  // command is told and cleans up instead of dying mid-change; the SSH
  // layer ignores the signal anyway, this makes every command alike.
  std::signal(SIGPIPE, SIG_IGN);
  base::FdStreamBuf out_fd(STDOUT_FILENO, "standard output", isTerminal(STDOUT_FILENO));
  base::FdStreamBuf err_fd(STDERR_FILENO, "standard error", isTerminal(STDERR_FILENO));
  std::ostream raw_out(&out_fd);
  std::ostream raw_err(&err_fd);
  // What a person reads is cleaned; a file or a pipe gets the content of a
  // node or a file as its source gave it.
  base::GateStreamBuf out_gate(&out_fd, ownSGRParams(), !isTerminal(STDOUT_FILENO));
  base::GateStreamBuf err_gate(&err_fd, ownSGRParams());
  std::ostream out(&out_gate);
  std::ostream err(&err_gate);
  err.setf(std::ios::unitbuf);
  App app(out, err);
  app.terminal_out = &raw_out;
  app.terminal_err = &raw_err;
  // To a file or a pipe a node's output goes straight to the descriptor,
  // after what the streams above hold (the command flushes them first).
  if (!isTerminal(STDOUT_FILENO)) app.result_fd = STDOUT_FILENO;
  if (!isTerminal(STDERR_FILENO)) app.error_fd = STDERR_FILENO;
  app.entries = std::move(entries);
  int code = 0;
  {
    // Every command takes its context from here: a stop signal ends it, and
    // the command cleans up and returns its failure. So does a result
    // stream that can no longer be written: what the command would print
    // next has nowhere to go. A failed error stream only fails the exit: a
    // worker's error stream is its log, and a full log disk must not stop
    // the alerts.
    StopSignals stop(base::Context::background());
    const base::Context command = base::Context::withCancel(stop.context());
    // A reader that stops reading without going away holds a write only
    // until the command is stopped, so one signal still ends it.
    out_fd.waitWithin(command);
    err_fd.waitWithin(command);
    out_fd.onFailure([command, &err_fd](const base::Error& e) {
      // A closed pipe ends the command quietly, as it ends `cat`: whoever
      // reads the error stream knows the reader left.
      if (e.sysErrno() == EPIPE) err_fd.mute();
      command.cancel(e);
    });
    AmbientContextScope scope(command);
    app.stop_signals = &stop;
    code = app.Run(args);
    app.stop_signals = nullptr;
    out_fd.onFailure({});
  }
  // A character or sequence the command left unfinished is dropped here:
  // the gates are not destroyed on the way out below.
  out.flush();
  err.flush();
  code = endOfOutput(code, out_fd, err_fd, app.command_name);
  // Work the command abandoned on its way out (a dial cut short by a stop)
  // may still be inside libssh or OpenSSL, whose exit-time clean-up must
  // not run beside it.
  base::awaitAbandonedWorkers(base::kWayOutLimit);
  // The command is over: its locks are released, its files closed and its
  // output flushed, and what the App still holds (the registry read and its
  // cache) is memory alone. Ending here gives that memory back to the system
  // whole instead of freeing it record by record on the way out.
  std::exit(code);
}

bool App::refusedOn(std::string_view command, std::string_view option, bool foreign_record) {
  const GateLine line{.channel = channel,
                      .in_process = in_process,
                      .block_bot_run = block_bot_run,
                      .stored_work = stored_work};
  auto why = channelRefusal(
      line, {.command = command, .option = option, .foreign_record = foreign_record});
  if (!why) return false;
  err << *why << "\n";
  return true;
}

std::optional<std::string> App::gatedWord(std::string_view family, std::string_view word) {
  auto read = familyWord(family, word);
  if (!read) return std::string();
  if (refusedOn(leafCommand(family, word))) return std::nullopt;
  return std::move(*read);
}

bool App::mayRun(std::string_view command, std::string_view option) const {
  const GateLine line{.channel = channel,
                      .in_process = in_process,
                      .block_bot_run = block_bot_run,
                      .stored_work = stored_work};
  return !channelRefusal(line, {.command = command, .option = option});
}

bool App::ownsRecord(std::string_view origin) const {
  return madeOnChannel(
      {.channel = channel, .in_process = in_process, .block_bot_run = block_bot_run}, origin);
}

std::string App::readable(std::string_view text) const { return base::maskSecrets(text); }

std::string App::defaultOutputPath(std::string name) const {
  return output_dir.empty() ? name : base::path::join({output_dir, name});
}

int App::notAvailable(std::string_view what) {
  err << what << ": not available in this build\n";
  return 1;
}

int App::Run(const Words& args) {
  OptionSet set("tarvik", err, [this] { printRootHelp(); });
  auto& config = set.localPath("config", "", "Path to encrypted cluster registry file");
  auto& json = set.toggle("json", false, "Output as JSON");
  set.takesWords(OptionSet::kAnyWords);  // the command line itself
  auto parsed = set.parse(args);
  if (parsed.help()) return 0;
  if (!parsed.ok()) return 2;
  command_name = commandName(set.args());
  return runRootCommand(set.args(), config, json, true);
}

std::string commandName(const Words& words) {
  // `cluster exec` is "exec", as its own messages say; other commands keep
  // their first two words ("config export", "bot telegram").
  std::size_t from = !words.empty() && base::toLower(words[0]) == "cluster" ? 1 : 0;
  const std::size_t most = from == 1 ? 1 : 2;
  std::string name;
  for (std::size_t i = from; i < words.size() && i < from + most; ++i) {
    if (words[i].starts_with("-")) break;
    if (!name.empty()) name += ' ';
    name += base::sanitizeNodeText(words[i]);
  }
  return name;
}

namespace {

using RootHandler = int (*)(App&, const Words& rest, const std::string& config, bool json);

struct RootWord {
  std::string_view word;
  bool guarded;
  RootHandler handler;
  // The command the channel gate is asked about: the word itself unless
  // it is a short form.
  std::string_view canonical = word;
};

int rootHelp(App& app, const Words&, const std::string&, bool) {
  app.printRootHelp();
  return 0;
}

const RootWord kRootWords[] = {
    {"help", false, rootHelp},
    {"-h", false, rootHelp},
    {"--help", false, rootHelp},
    {"cluster", true,
     [](App& a, const Words& w, const std::string& c, bool j) { return a.runCluster(w, c, j); }},
    {"tui", true,
     [](App& a, const Words& w, const std::string& c, bool j) {
       return a.runDashboard("tui", w, c, j, "overview");
     }},
    {"shell", true,
     [](App& a, const Words& w, const std::string& c, bool j) {
       return a.runDashboard("tui", w, c, j, "overview");
     }},
    {"network", true,
     [](App& a, const Words& w, const std::string& c, bool j) {
       return a.runDashboard("network", w, c, j, "network");
     }},
    {"clusters", true,
     [](App& a, const Words& w, const std::string& c, bool j) {
       return a.runDashboard("clusters", w, c, j, "clusters");
     }},
    {"bot", true,
     [](App& a, const Words& w, const std::string& c, bool j) { return a.runBot(w, c, j); }},
    {"locker", false,
     [](App& a, const Words& w, const std::string& c, bool j) { return a.runLocker(w, c, j); }},
    {"config", true,
     [](App& a, const Words& w, const std::string& c, bool) { return a.runConfig(w, c); }},
    {"export", true,
     [](App& a, const Words& w, const std::string& c, bool) { return a.runConfigExport(w, c); },
     "config export"},
    {"import", true,
     [](App& a, const Words& w, const std::string& c, bool) { return a.runConfigImport(w, c); },
     "config import"},
    {"explain", true,
     [](App& a, const Words& w, const std::string&, bool) { return a.runExplain(w); }},
};

// Anything a handler throws ends that command, never the process (the
// in-process runner dispatches line after line).
template <class F>
int guarded(App& app, F&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    app.err << "error: " << e.what() << "\n";
  } catch (...) {
    app.err << "error: unexpected failure\n";
  }
  return 1;
}

}  // namespace

std::span<const SubWord> rootCommandWords() {
  static const std::vector<SubWord> words = [] {
    std::vector<SubWord> all;
    for (const auto& entry : kRootWords) all.push_back({entry.word, entry.canonical});
    return all;
  }();
  return words;
}

bool rootWordGuarded(std::string_view word) {
  for (const auto& entry : kRootWords) {
    if (entry.word == word) return entry.guarded;
  }
  return true;
}

int App::runRootCommand(const Words& words, const std::string& config, bool json,
                        bool interactive) {
  if (words.empty()) {
    if (interactive && isTerminal(STDIN_FILENO) && isTerminal(STDOUT_FILENO)) {
      return guarded(*this, [&] { return runDashboard("tui", {}, config, json, "overview"); });
    }
    printRootHelp();
    return 0;
  }
  const std::string& word = words.front();
  const Words rest(words.begin() + 1, words.end());
  for (const auto& entry : kRootWords) {
    if (entry.word != word) continue;
    return guarded(*this, [&] {
      if (refusedOn(entry.canonical)) return 2;
      // A bare `cluster` only prints its help: with no registry path to
      // resolve there is no lock to keep it from that.
      const bool help_only = word == "cluster" && rest.empty() && !cluster::Store::NewStore(config);
      if (entry.guarded && !help_only) {
        auto [code, refused] = guardLocker(config, word);
        if (refused) return code;
      }
      return entry.handler(*this, rest, config, json);
    });
  }
  err << "unknown command " << base::quote(word) << "\n\n";
  // A captured line reads its result before its errors: there the help
  // follows the refusal on the same stream, in the order a terminal shows.
  printRootHelp(in_process ? err : out);
  return 2;
}

std::optional<cluster::Store> openStore(App& app, const std::string& config) {
  if (app.opened_store && app.opened_store->first == config) return app.opened_store->second;
  auto store = cluster::Store::NewStore(config);
  if (!store) {
    app.err << "init config store: " << store.error().message() << "\n";
    return std::nullopt;
  }
  app.opened_store.emplace(config, *store);
  return std::move(*store);
}

std::unique_ptr<cluster::Service> openService(App& app, const std::string& config) {
  auto store = openStore(app, config);
  if (!store) return nullptr;
  auto service = std::make_unique<cluster::Service>(std::move(*store));
  service->AttachNetworkStore(std::make_shared<history::NetworkStore>(
      history::NetworkStore::NewNetworkStore(service->DataDir())));
  return service;
}

int App::runDashboard(const std::string& name, const Words& words, const std::string& config,
                      bool json, const std::string& view) {
  if (json) {
    err << "--json is not supported for interactive TUI mode\n";
    return 2;
  }
  OptionSet set(name, err);
  auto& interval = set.duration("interval", std::chrono::seconds(2), "Refresh interval");
  auto& iface = set.text("iface", "", "Initial network interface");
  set.takesWords(OptionSet::kAnyWords);  // fitted to the usage below
  auto parsed = set.parse(words);
  if (parsed.help()) return 0;
  if (!parsed.ok()) return 2;
  const Words& left = set.args();
  if (left.size() > 1) {
    err << "usage: tarvik " << name << " [name-or-id]\n";
    return 2;
  }
  std::string selector = left.empty() ? "" : left.front();
  auto service = openService(*this, config);
  if (!service) return 1;
  auto policy = service->GetAlertPolicy(selector);
  if (!policy) {
    if (base::is(policy.error(), cluster::ErrNoActiveClusterSelected) &&
        base::trimSpace(selector).empty()) {
      policy = cluster::defaultAlertPolicy();
    } else {
      return printFailure(err, "load alert policy", policy.error());
    }
  }
  monitorOptions options{interval, std::string(base::trimSpace(iface)), *policy, view};
  return runClusterMonitor(*service, selector, options);
}

int App::runClusterMonitor(cluster::Service& service, const std::string& selector,
                           const monitorOptions& options) {
  if (entries.dashboard) return entries.dashboard(*this, service, selector, options);
  return notAvailable(options.InitialView == "overview" ? "tui" : options.InitialView);
}

}  // namespace tarvik::cli

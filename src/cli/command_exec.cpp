/*
 * Runs tarvik command lines inside the current process and hands back their text, exit code and
 * files instead of printing them. A scoped line is split into words, has its shorthands expanded,
 * and then goes either straight to the service, for the plugin tools, or to a fresh App whose
 * output is captured. The channel a line came from travels with it and decides what is refused, so
 * the refusal check has to come before a plugin action runs. Nesting depth and the ambient context
 * are kept per thread and are restored by scope objects.
 */
#include "cli/command_exec.h"

#include <optional>
#include <sstream>

#include "base/env.h"
#include "base/line_words.h"
#include "base/output_gate.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/channel_gate.h"
#include "cli/chat_line.h"
#include "cli/output.h"
#include "tui/escapes.h"

namespace tarvik::cli {

using base::equalFold;
using base::toLower;
using base::trimSpace;

// Splitting is left to splitLineWords; this adds the refusal of a line that ends inside a quote or
// after a lone escape, so a half-typed command is not run. A blank line is not refused here, so
// callers check for an empty list.
base::Result<Words> parseShellArgs(std::string_view line) {
  base::LineWords split = base::splitLineWords(line);
  if (split.open_escape) return base::fail("unterminated escape at end of command");
  if (split.open_quote) return base::fail("unterminated quoted string");
  Words words;
  words.reserve(split.words.size());
  for (auto& w : split.words) words.push_back(std::move(w.text));
  return words;
}

namespace {

Words prefixed(std::initializer_list<const char*> head, Words::const_iterator from,
               Words::const_iterator to) {
  Words out;
  for (const char* h : head) out.emplace_back(h);
  out.insert(out.end(), from, to);
  return out;
}

bool startsWithDash(std::string_view w) { return !w.empty() && w.front() == '-'; }

// First words that may be typed without "cluster" in front. They are compared in lower case, so
// entries must be lower case too.
constexpr std::string_view kClusterShortWords[] = {
    "ls",      "rm",     "get",     "ssh",      "use",     "list",     "ping",
    "show",    "stats",  "usage",   "check",    "graph",   "remove",   "passwd",
    "openssh", "traffic", "current", "set-auth", "password", "bootstrap", "disconnect",
    "alert-vm",
};

}  // namespace

Words normalizeBrannocConsoleArgs(Words words) {
  if (words.empty()) return words;
  // One leading program name is dropped, so a line pasted from a shell works: `tarvik ls web`
  // becomes `cluster ls web`.
  if (equalFold(words.front(), "tarvik")) words.erase(words.begin());
  if (words.empty()) return words;
  const std::string first = toLower(trimSpace(words.front()));
  // Taken only after the erase above, which invalidates iterators into the vector.
  const auto rest = words.begin() + 1;
  for (auto w : kClusterShortWords) {
    if (first == w) return prefixed({"cluster"}, words.begin(), words.end());
  }
  if (first == "nodes" || first == "clusters") return {"cluster", "list"};
  if (first == "alert" || first == "alerts") {
    // The bare word gets "show" as its action; with more words they follow as typed, so `alerts a
    // b` becomes `cluster alert a b`.
    if (words.size() == 1) return {"cluster", "alert", "show"};
    return prefixed({"cluster", "alert"}, rest, words.end());
  }
  if (first == "plugins" || first == "software") {
    return prefixed({"cluster", "software"}, rest, words.end());
  }
  if (first == "qvmtop") return {"kvm", "top"};
  if (first == "qvmtoplive") return {"kvm", "top", "--live"};
  if (first == "qvmnettop") return {"kvm", "net-top"};
  if (first == "qvmnettoplive") return {"kvm", "net-top", "--live"};
  if (first == "connect") {
    // Exactly one word that is not an option means picking a known node: `connect web` becomes
    // `cluster use web`. With no word, an option or several words it stays `cluster connect`. The
    // block below does the same for the form with "cluster" already in front.
    if (words.size() == 2 && !startsWithDash(words[1])) return {"cluster", "use", words[1]};
    return prefixed({"cluster", "connect"}, rest, words.end());
  }
  if (first == "cluster" && words.size() == 3 && equalFold(words[1], "connect") &&
      !startsWithDash(words[2])) {
    return {"cluster", "use", words[2]};
  }
  return words;
}

// Matches the word itself or its "name=value" form, without regard to case: both "--JSON" and
// "--json=1" satisfy "--json". The "=" in the prefix keeps "--jsonx" from matching.
bool hasArg(const Words& words, std::string_view name) {
  const std::string prefix = toLower(name) + "=";
  for (const auto& w : words) {
    if (equalFold(trimSpace(w), name)) return true;
    if (toLower(w).starts_with(prefix)) return true;
  }
  return false;
}

base::Result<SelectorAndWords> parseClusterSelectorArg(const Words& words) {
  SelectorAndWords out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = trimSpace(words[i]);
    if (w == "--cluster" || w == "-c") {
      if (i + 1 >= words.size()) return base::fail("missing value for --cluster");
      // The next word is consumed as the value whatever it looks like, even with a leading dash.
      // If the option is repeated, the last one wins.
      out.selector = std::string(trimSpace(words[++i]));
    } else if (w.size() >= 10 && w.starts_with("--cluster=")) {
      // "--cluster=" is 10 characters, so the value starts at index 10: "--cluster=web" gives
      // "web". Nothing after the sign gives an empty selector, not an error.
      out.selector = std::string(trimSpace(w.substr(10)));
    } else {
      out.words.push_back(words[i]);
    }
  }
  return out;
}

std::string stripANSI(std::string_view text) { return tui::csiPattern.removeAll(text); }

// The tool is matched before the action, and live counts only in some branches: kvm top gets 90 s
// or 120 s live, kvm list 45 s either way, lxc top 45 s, and bird status 25 s or 35 s live.
std::chrono::seconds pluginActionTimeout(std::string_view tool, std::string_view action, bool live) {
  using std::chrono::seconds;
  const std::string t = toLower(trimSpace(tool));
  const std::string a = toLower(trimSpace(action));
  if (t == "kvm") {
    if (a == "top") return seconds(live ? 120 : 90);
    if (a == "net" || a == "net-top") return seconds(live ? 90 : 60);
    return seconds(45);
  }
  if ((t == "lxc" || t == "lxd") && (a == "top" || a == "net" || a == "net-top")) return seconds(45);
  return seconds(live ? 35 : 25);
}

namespace {

// Counted per thread: a command that starts another on the same thread goes one deeper, while work
// on another thread starts from zero.
thread_local int in_process_depth = 0;

// Error text goes after the result on its own line, whatever order the two were written in. Both
// are trimmed first, so an empty side adds no stray newline: "a\n" and "b" give "a\nb".
std::string joinOutput(std::string_view result, std::string_view errors) {
  result = trimSpace(result);
  errors = trimSpace(errors);
  if (result.empty()) return std::string(errors);
  if (errors.empty()) return std::string(result);
  return std::string(result) + "\n" + std::string(errors);
}

}  // namespace

namespace {
// Points at the context held by the innermost live AmbientContextScope of this thread; null means
// none is active, and ambientContext then falls back to the background context.
thread_local const base::Context* ambient_context = nullptr;
}  // namespace

base::Context ambientContext() { return ambient_context ? *ambient_context : base::Context::background(); }

AmbientContextScope::AmbientContextScope(base::Context ctx) : ctx_(std::move(ctx)), previous_(ambient_context) {
  // The pointer refers to this object's own member, so the scope must stay where it is while
  // active. Scopes have to end in reverse order on the thread that opened them, or the pointer
  // restored would be the wrong one.
  ambient_context = &ctx_;
}
AmbientContextScope::~AmbientContextScope() { ambient_context = previous_; }

InProcessDepth::InProcessDepth() { ++in_process_depth; }
InProcessDepth::~InProcessDepth() { --in_process_depth; }
int InProcessDepth::current() { return in_process_depth; }

std::string channelOrigin(Channel channel) {
  switch (channel) {
    case Channel::terminal:
      return "";
    case Channel::console:
      return "console";
    case Channel::chat:
      return "chat";
    case Channel::task:
      return "task";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new channel is not handled.
  return "";
}

// Chat sticks to stored work: it is enough that the work is run from the chat or that its saved
// origin says "chat", the string channelOrigin gives. Any other combination, a terminal included,
// becomes a task.
Channel storedWorkChannel(Channel running_from, std::string_view origin) {
  if (running_from == Channel::chat || equalFold(trimSpace(origin), "chat")) return Channel::chat;
  return Channel::task;
}

namespace {

// What a channel may not run is decided by the dispatchers as they resolve
// the line (App::refusedOn), on the same words they run.
CommandOutput runLine(const std::string& config, const Words& words,
                      const ScopedCommandOptions& options) {
  const bool embedded_console = options.embeddedConsole;
  const Channel channel = options.channel;
  if (words.empty()) return {"", 0};
  // Checked before this call is counted, so commands that keep starting each other end with code 2
  // instead of exhausting the stack.
  if (InProcessDepth::current() >= kMaxInProcessDepth) {
    return {"in-process commands nest too deeply (more than " + std::to_string(kMaxInProcessDepth) +
                " levels); refusing to run another",
            2};
  }
  std::ostringstream out, err;
  int code = 0;
  CommandOutput result;
  {
    // Every channel of a line run here is read as text (the console, the
    // chat, a task's log): no byte sink, content is cleaned.
    base::GateStreamBuf out_gate(out.rdbuf(), ownSGRParams(), /*byte_sink=*/false);
    base::GateStreamBuf err_gate(err.rdbuf(), ownSGRParams());
    std::ostream gated_out(&out_gate);
    std::ostream gated_err(&err_gate);
    App app(gated_out, gated_err);
    app.channel = channel;
    app.in_process = true;
    app.block_bot_run = options.blockBotRun;
    app.stored_work = options.storedWork;
    app.force_stats_once = options.forceStatsOnce;
    // Option sets parsed for this line refuse local paths when it is the chat's.
    ChatLineScope chat_line(channel == Channel::chat);
    // Declared outside the if so that the directory object lives until the command has run and its
    // files have been collected. Other channels leave it empty and app.output_dir untouched.
    std::optional<ChatFileDir> made;
    if (channel == Channel::chat) {
      auto dir = ChatFileDir::make();
      if (!dir) return {"chat files: " + dir.error().message(), 1};
      made.emplace(std::move(*dir));
      app.output_dir = made->path();
    }
    InProcessDepth depth;
    // The former value is kept and put back after the run, so an embedded console line inside
    // another one doesn't clear the flag for the outer line.
    const bool previous = embedded_console ? base::env::setEmbeddedConsoleFlag(true) : false;
    code = app.runRootCommand(words, config, false, false);
    if (embedded_console) base::env::setEmbeddedConsoleFlag(previous);
    // Has to happen inside the block, while made still exists.
    if (made) result.files = made->files();
  }
  // Read only after the block has ended the App, the gated streams and their buffers; an earlier
  // read could miss text they still hold.
  result.text = joinOutput(out.str(), err.str());
  result.code = code;
  return result;
}

}  // namespace

// For callers that already have words: they go to the App as given, without the shorthand
// expansion or the direct plugin path of the scoped form.
CommandOutput runBrannocCommand(const std::string& config, const Words& words,
                                bool embedded_console, Channel channel) {
  return runLine(config, words, {.embeddedConsole = embedded_console, .channel = channel});
}

namespace {
// Shared by the refusal check in runBrannocScopedCommandInner and by runPluginArgs. Both must use
// the same list, or a tool could run here without its channel having been asked.
bool pluginWord(std::string_view tool) {
  return tool == "bird" || tool == "frr" || tool == "kvm" || tool == "lxc" || tool == "lxd";
}
}  // namespace

PluginRun runPluginArgs(cluster::Service* service, const Words& words) {
  // An empty result means not handled, and the caller passes the line on to the App. With no
  // service, plugin words take that way too.
  if (words.empty() || service == nullptr) return {};
  const std::string tool = toLower(trimSpace(words.front()));
  if (!pluginWord(tool)) return {};
  // The selector may stand anywhere after the tool and is taken out before the action is read:
  // `kvm --cluster web list` has the selector web and the action list.
  auto parsed = parseClusterSelectorArg(Words(words.begin() + 1, words.end()));
  if (!parsed) return {true, {parsed.error().message(), 2}};
  std::string action;
  Words args;
  if (parsed->words.empty()) {
    action = (tool == "bird" || tool == "frr") ? "status" : "list";
  } else {
    action = toLower(trimSpace(parsed->words.front()));
    args.assign(parsed->words.begin() + 1, parsed->words.end());
  }
  if (tool == "kvm" && action == "top") {
    for (const auto& a : args) {
      if (equalFold(trimSpace(a), "--live") || equalFold(trimSpace(a), "-L")) {
        return {true, {"kvm top --live is removed; use `kvm top` for allocated VM specs", 2}};
      }
    }
  }
  // Plugin actions can power VMs off: they stay behind the lock like every
  // other line.
  auto locked = service->IsLocked();
  // A lock state that can't be read stops the action just as a set lock does.
  if (!locked) return {true, {"locker check failed: " + locked.error().message(), 1}};
  if (locked->locked) {
    service->AuditLocker("locker_blocked_command", tool);
    return {true,
            {"locker is enabled: command \"" + tool + "\" is blocked until unlock\nRun: tarvik locker unlock", 1}};
  }
  auto ctx = base::Context::withTimeout(ambientContext(), pluginActionTimeout(tool, action, false));
  auto output = service->RunPluginAction(ctx, parsed->selector, tool, action, args);
  // The failure message is cleaned like the output, as it may carry text from the node; multi_line
  // keeps its line breaks.
  if (!output) return {true, {base::sanitizeNodeText(output.error().message(), {.multi_line = true}), 1}};
  // A node's text enters here: it is cleaned before any channel shows it.
  std::string clean = base::sanitizeNodeText(*output, {.multi_line = true});
  // An action that prints nothing but blanks answers "ok", so a channel has something to show.
  // Other output keeps its own leading and trailing space.
  return {true, {trimSpace(clean).empty() ? std::string("ok") : std::move(clean), 0}};
}

CommandOutput runBrannocScopedCommandInner(cluster::Service* service, const std::string& config,
                                           std::string_view line, const ScopedCommandOptions& options) {
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) return {"empty command", 2};
  // Tested on the trimmed line, so leading blanks don't hide the mark. The chat is refused even if
  // the caller's options allow the escape.
  if (trimmed.front() == '!' && (!options.allowShellEscape || options.channel == Channel::chat)) {
    return {"shell escape is disabled for this channel", 2};
  }
  auto split = parseShellArgs(trimmed);
  if (!split) return {split.error().message(), 2};
  // Expansion comes before the tool check below, so a shorthand such as `qvmtop` is judged and run
  // as `kvm`. A line with only the program name is empty afterwards, hence the second check.
  Words words = normalizeBrannocConsoleArgs(std::move(*split));
  if (words.empty()) return {"empty command", 2};
  // The plugin words are resolved here, before the root dispatcher: the
  // gate is asked here too.
  if (const std::string tool = toLower(trimSpace(words.front()));
      service != nullptr && pluginWord(tool)) {
    const GateLine line{.channel = options.channel,
                        .in_process = true,
                        .block_bot_run = options.blockBotRun,
                        .stored_work = options.storedWork};
    if (auto why = channelRefusal(line, {.command = tool})) return {*why, 2};
  }
  if (auto plugin = runPluginArgs(service, words); plugin.handled) return plugin.output;
  return runLine(config, words, options);
}

CommandOutput runBrannocScopedCommand(cluster::Service* service, const std::string& config,
                                      std::string_view line, ScopedCommandOptions options) {
  CommandOutput result = runBrannocScopedCommandInner(service, config, line, options);
  // Applied here, around the inner call, so that refusals, plugin output and App output are all
  // covered by one step.
  if (options.stripEscapes && !result.text.empty()) result.text = stripANSI(result.text);
  return result;
}

}  // namespace tarvik::cli

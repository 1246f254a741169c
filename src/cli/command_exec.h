// The program's own command language run inside the running process: the
// shared back end of the console, chat commands, runbook steps and
// scheduled tasks. A line is split, its short words expanded, and then run
// either as a tool plugin action or through the root dispatcher with both
// output streams captured in memory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/chat_files.h"
#include "cluster/service.h"

namespace tarvik::cli {

using Words = std::vector<std::string>;

// Splits a line into words as base::splitLineWords does (the secret masker
// reads lines the same way): Unicode white space separates, quotes (single
// or double) group, a backslash makes the next character literal (inside
// quotes too), `''` is one empty word. Fails with "unterminated escape at end of command" or
// "unterminated quoted string".
[[nodiscard]] base::Result<Words> parseShellArgs(std::string_view line);

// Expands the console's short words ("nodes", "alerts", "qvmtop", ...) to
// full command words; drops a leading "tarvik".
[[nodiscard]] Words normalizeBrannocConsoleArgs(Words words);

// Whether some word is the option (trimmed, any case) or "<name>=...".
[[nodiscard]] bool hasArg(const Words& words, std::string_view name);

struct SelectorAndWords {
  std::string selector;
  Words words;
};
// Takes "--cluster X", "-c X" or "--cluster=X" out of the words; the last
// one wins. Fails with "missing value for --cluster".
[[nodiscard]] base::Result<SelectorAndWords> parseClusterSelectorArg(const Words& words);

// Removes CSI escape sequences (ESC [ params intermediates final); other
// sequences stay.
[[nodiscard]] std::string stripANSI(std::string_view text);

// The time limit of one plugin action.
[[nodiscard]] std::chrono::seconds pluginActionTimeout(std::string_view tool,
                                                       std::string_view action, bool live);

// Where a line comes from. What a channel may run is decided from the
// channel the runner is given, never from which process runs the line, on
// the command as the dispatchers resolve it (channel_gate.h): the chat runs
// what its grant covers (reads, work on the nodes, its own records, the
// alert settings its help teaches), and names no file of this machine (an
// option of kind local path, see ChatLineScope).
enum class Channel { terminal, console, chat, task };

// The origin that work a line creates to run later (a scheduled task, a
// runbook) stores: blank for the terminal, else the channel's name.
[[nodiscard]] std::string channelOrigin(Channel channel);
// The channel stored work runs on: the chat when the line that runs it or
// the line that made it (`origin`) came from the chat, a task otherwise.
[[nodiscard]] Channel storedWorkChannel(Channel running_from, std::string_view origin);

struct ScopedCommandOptions {
  bool allowShellEscape = false;
  bool forceStatsOnce = false;
  bool blockBotRun = false;
  bool stripEscapes = false;
  bool embeddedConsole = false;
  Channel channel = Channel::terminal;
  // The line is stored work (a task's command, a runbook's step), which
  // keeps stored work's refusals on every channel it runs on.
  bool storedWork = false;
};

struct CommandOutput {
  std::string text;
  int code = 0;
  // The files a line of the chat made by itself (App::output_dir), read
  // back before their directory was removed; none on other channels.
  std::vector<MadeFile> files{};
  bool operator==(const CommandOutput&) const = default;
};

// Runs the words through the root dispatcher with captured output; the
// dispatchers refuse the commands that need an interactive terminal, never
// return or run stored work (App::refusedOn), and the handlers see
// `channel` as App::channel.
[[nodiscard]] CommandOutput runBrannocCommand(const std::string& config, const Words& words,
                                              bool embedded_console, Channel channel);

// Whether the root dispatcher reads the lock before it runs a line whose
// first word is this one: every word but the help words and `locker`; a
// word it does not know counts as guarded.
[[nodiscard]] bool rootWordGuarded(std::string_view word);

// One line from a channel, with that channel's switches.
[[nodiscard]] CommandOutput runBrannocScopedCommand(cluster::Service* service,
                                                    const std::string& config,
                                                    std::string_view line,
                                                    ScopedCommandOptions options);

// The plugin words (bird, frr, kvm, lxc, lxd): handled or not.
struct PluginRun {
  bool handled = false;
  CommandOutput output;
};
[[nodiscard]] PluginRun runPluginArgs(cluster::Service* service, const Words& words);

// In-process lines that start further lines (a runbook that runs itself, a
// task that runs the due tasks) stop at this depth.
inline constexpr int kMaxInProcessDepth = 4;

// Counts one level of in-process nesting on this thread for its lifetime.
class InProcessDepth {
 public:
  InProcessDepth();
  ~InProcessDepth();
  InProcessDepth(const InProcessDepth&) = delete;
  InProcessDepth& operator=(const InProcessDepth&) = delete;
  static int current();
};

// The context of the commands on this thread: the process entry opens a
// scope with the context that a stop signal ends, and the scheduler worker
// one with the context that its stop ends, so every handler derives its
// time limit from ambientContext() and stops, cleaning up, with them.
// background() outside any scope.
[[nodiscard]] base::Context ambientContext();
class AmbientContextScope {
 public:
  explicit AmbientContextScope(base::Context ctx);
  ~AmbientContextScope();
  AmbientContextScope(const AmbientContextScope&) = delete;
  AmbientContextScope& operator=(const AmbientContextScope&) = delete;

 private:
  base::Context ctx_;
  const base::Context* previous_;
};

}  // namespace tarvik::cli

#include "cli/channel_gate.h"

#include "base/text.h"
#include "cli/chat_line.h"

namespace tarvik::cli {
namespace {

// One rule: the command (and option) it holds for, and what it refuses.
// `in_process` is the answer on every line the in-process runner runs (the
// console, the chat, stored work); `chat` refuses it on the chat's lines
// (typed there, or stored work made there) with chatRefusal. A rule with
// `foreign_only` holds only for a record the line's channel did not make;
// one with `stored_only` holds its in-process refusal only inside stored
// work (a task's line, or a runbook's step).
struct Rule {
  std::string_view command;
  std::string_view option;
  std::string_view in_process;
  bool chat = false;
  bool foreign_only = false;
  bool stored_only = false;
};

constexpr std::string_view kInteractive = "interactive screens are already open in TUI; use UI hotkeys";

constexpr Rule kRules[] = {
    // Screens and loops that never return, or need the terminal itself.
    {"tui", "", kInteractive},
    {"shell", "", kInteractive},
    {"network", "", kInteractive},
    {"clusters", "", kInteractive},
    {"bot telegram run", "", "run `bot telegram run` in a standalone terminal session"},
    {"cluster stats", "--once=false",
     "use UI overview/network for realtime stats; use `cluster stats --once` for snapshot"},
    {"cluster openssh", "",
     "run `cluster openssh` directly from the console — it requires an interactive terminal"},
    {"cluster schedule worker", "", "run `cluster schedule worker` in a standalone terminal session"},
    // Commands that run stored work: inside a line they would run it again
    // from within itself. A runbook is the console's and the chat's to run,
    // as typed; inside stored work it would nest one run in another.
    {"cluster schedule run-due", "",
     "run `cluster schedule run-due` in a standalone terminal session"},
    {"cluster runbook run", "", "run `cluster runbook run` in a standalone terminal session",
     false, false, true},
    // The chat does not change where the operator's work goes: it neither
    // re-points nor removes a node, nor changes the active one.
    {"cluster connect", "--force", "", true},
    {"cluster use", "", "", true},
    {"cluster set-auth", "", "", true},
    {"cluster disconnect", "", "", true},
    // Nor does it change stored work that it did not make.
    {"cluster schedule rm", "", "", true, true},
    {"cluster runbook rm", "", "", true, true},
    {"cluster backup target rm", "", "", true},
    {"cluster backup plan rm", "", "", true},
    // It runs no program of this machine: no editor, and no agent build
    // (a deployment takes the agent already built).
    {"cluster bootstrap", "--build-agent", "", true},
    {"cluster agent update", "--build-agent", "", true},
    {"cluster schedule add", "--edit", "", true},
    {"cluster runbook add", "--edit", "", true},
};

bool chatLine(const GateLine& line) { return line.channel == Channel::chat || ChatLineScope::active(); }

}  // namespace

std::optional<std::string> channelRefusal(const GateLine& line, const GateCommand& command) {
  const bool in_process = line.in_process || line.channel != Channel::terminal;
  const bool chat = chatLine(line);
  for (const Rule& rule : kRules) {
    if (rule.command != command.command || rule.option != command.option) continue;
    if (rule.foreign_only && !command.foreign_record) continue;
    // The chat hears its own words for `bot telegram run`.
    if (command.command == "bot telegram run" && (chat || line.block_bot_run)) {
      return chatRefusal(command.command);
    }
    if (rule.chat && chat) {
      return chatRefusal(command.option.empty() ? std::string(command.command)
                                                : std::string(command.command) + " " +
                                                      std::string(command.option));
    }
    if (rule.stored_only && line.channel != Channel::task) continue;
    if (!rule.in_process.empty() && in_process) return std::string(rule.in_process);
  }
  return std::nullopt;
}

bool madeOnChannel(const GateLine& line, std::string_view origin) {
  if (!chatLine(line)) return true;
  return base::equalFold(base::trimSpace(origin), "chat");
}

}  // namespace tarvik::cli

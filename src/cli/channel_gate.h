// What a line may run on its channel, decided in one place on the command
// as the dispatchers resolve it: the canonical words of the command (the
// family's own word for an alias, trimmed and in lower case, as each
// dispatcher reads it, see command_words.h), and, where an option or the
// record a command touches changes what it does, that option in its
// canonical form or the record's origin. Each dispatcher asks as it
// resolves a word and a handler after its option parse, so a line and
// every variant the dispatcher reads as the same command get the same
// answer; nothing here reads raw words.
//
// The chat's part is a grant: every command states in one table what it
// does to the operator's world (its kind), the chat's answer is a function
// of that kind and of the origin of the record the command touches, and a
// command without an entry is refused from the chat until someone decides.
// The same holds for options: each option of each option set is declared
// neutral or has an entry of its own, and one that is neither is refused
// from the chat.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/command_exec.h"

namespace tarvik::cli {

// The line being run: its channel, whether the in-process runner runs it
// (every line but the terminal's own command line), whether its channel
// answers `bot telegram run` as the chat does, and whether it is a line of
// stored work (a task's command, a runbook's step) whoever made that work.
struct GateLine {
  Channel channel = Channel::terminal;
  bool in_process = false;
  bool block_bot_run = false;
  bool stored_work = false;
};

// The command asked about: its canonical words ("cluster schedule worker"),
// or the name of the option set that parses its options, an option given
// to it ("--force"), whether it touches a record that the line's channel
// did not make, and whether the option is one that names a file of this
// machine (OptionSet::localPath), which makes any command of kind `local`
// unless the table says otherwise.
struct GateCommand {
  std::string_view command;
  std::string_view option = {};
  bool foreign_record = false;
  bool local_path = false;
};

// What a command does to the operator's world; the chat's answer follows
// from it (channel_gate.cpp).
enum class CommandKind {
  family,         // a family word: its dispatcher asks again on the leaf
  reads,          // reads only
  node_work,      // runs or changes something on the nodes, as the operator asked
  own_record,     // makes a new record of its own, stored with the line's origin
  record,         // changes or removes a record: the chat only one it made
  alert_setting,  // changes an alert setting the bot's help teaches
  label,          // adds or removes a label on a node or a VM
  closes_lock,    // engages the lock, which only ever keeps lines out
  redirects,    // changes where the operator's work goes (a node's address, credentials, the active
                // node)
  worker,       // starts, stops or switches a worker process of this machine
  bot_or_lock,  // changes the bot or the lock, or reads what opens them
  local,        // names a local file, runs a local program or opens an editor
  terminal,     // needs the terminal itself or never returns
  runs_stored,  // runs stored work: never from within stored work
};

// One entry of the grant table: the command (and option), its kind, and
// the words a line hears when it may not run it there: `in_process` on
// every line the in-process runner runs, `in_stored` on a line of stored
// work; the chat's own refusal when neither applies, or before both when
// `chat_words_first` says so (there also on a line whose channel answers
// as the chat does, GateLine::block_bot_run), followed by `chat_reason`
// when one is written.
struct CommandGrant {
  std::string_view command;
  std::string_view option;
  CommandKind kind;
  std::string_view in_process = {};
  std::string_view in_stored = {};
  bool chat_words_first = false;
  std::string_view chat_reason = {};
};

// The side effects a command may have beside its own work, each an entry
// of its own (the command and the effect in place of an option), asked by
// the command that has it before it acts.
inline constexpr std::string_view kStopsStaleBotWorker = "(stops a disabled bot's worker)";
inline constexpr std::string_view kStartsScheduler = "(starts the scheduler)";
inline constexpr std::string_view kMakesNodeActive = "(makes the node active)";
inline constexpr std::string_view kRestartsBot = "--restart-bot";

// Every entry, for the test that walks the dispatchers' commands.
[[nodiscard]] std::span<const CommandGrant> commandGrants();

// The entry of a command (without option) or of a command and option;
// nothing when none is written.
[[nodiscard]] const CommandGrant* findGrant(std::string_view command, std::string_view option = {});

// Whether the option set of that name declares the option ("--tail")
// neutral: it changes nothing the grant judges (what is shown, a filter, a
// limit, a value of the record or setting its command makes or changes, a
// credential for the connection it opens), so its command keeps the grant
// it has. An option neither neutral nor an entry of its own is refused
// from the chat, as a command without an entry is. An alias in the set's
// name is read as its family's word ("cluster tag del" is "cluster tag rm").
[[nodiscard]] bool neutralOption(std::string_view option_set, std::string_view option);

// The refusal of the command on that line, or nothing when it may run.
[[nodiscard]] std::optional<std::string> channelRefusal(const GateLine& line,
                                                        const GateCommand& command);

// The refusal of an option an option set of that name reads on that line,
// or nothing. An option with an entry of its own is left to its command,
// which asks the gate with the value that matters (`--once=false`, a
// switch given as true); any other is judged here: a local path as a
// command of kind `local`, a neutral option never refused, any other
// refused from the chat.
[[nodiscard]] std::optional<std::string> optionRefusal(const GateLine& line,
                                                       std::string_view option_set,
                                                       std::string_view option, bool local_path);

// The chat's reply to a command it has no entry for.
[[nodiscard]] std::string notAvailableFromChat(std::string_view command);

// Whether a record of this stored origin was made on the line's channel:
// the chat may change only what the chat made.
[[nodiscard]] bool madeOnChannel(const GateLine& line, std::string_view origin);

}  // namespace tarvik::cli

// What a line may run on its channel, decided in one place on the command
// as the dispatchers resolve it: the canonical words of the command (the
// family's own word for an alias, trimmed and in lower case, as each
// dispatcher reads it), and, where an option or the record a command
// touches changes what it does, that option in its canonical form or the
// record's origin. Each dispatcher asks as it resolves a word and a handler
// after its option parse, so a line and every variant the dispatcher reads
// as the same command get the same answer; nothing here reads raw words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command_exec.h"

namespace tarvik::cli {

// The line being run: its channel, whether the in-process runner runs it
// (every line but the terminal's own command line), and whether its
// channel answers `bot telegram run` as the chat does.
struct GateLine {
  Channel channel = Channel::terminal;
  bool in_process = false;
  bool block_bot_run = false;
};

// The command asked about: its canonical words ("cluster schedule worker"),
// an option that changes what it does ("--force"), and whether it touches
// a record that the line's channel did not make.
struct GateCommand {
  std::string_view command;
  std::string_view option = {};
  bool foreign_record = false;
};

// The refusal of the command on that line, or nothing when it may run.
[[nodiscard]] std::optional<std::string> channelRefusal(const GateLine& line,
                                                        const GateCommand& command);

// Whether a record of this stored origin was made on the line's channel:
// the chat may change only what the chat made.
[[nodiscard]] bool madeOnChannel(const GateLine& line, std::string_view origin);

}  // namespace tarvik::cli

// The words each family's dispatcher reads as its commands, and the
// canonical word of each: the names the channel gate (channel_gate.h) is
// asked about. A dispatcher asks the gate on leafCommand() of the word it
// resolves, so a word its table lacks is a command without a grant.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvik::cli {

struct SubWord {
  std::string_view word;
  std::string_view canonical;
};

// A family ("cluster schedule") and the sub-words its dispatcher reads:
// trimmed and in any case, or, where `exact` says so, only as written.
struct CommandFamily {
  std::string_view command;
  std::span<const SubWord> words;
  bool exact = false;
};

// Every family below the root and the `cluster` words.
[[nodiscard]] std::span<const CommandFamily> commandFamilies();

// "<family> <canonical>" of the sub-word as the dispatcher reads it
// (trimmed, any case, unless the family reads it exactly); "<family>
// <word>" trimmed and in lower case when the family has no such word.
[[nodiscard]] std::string leafCommand(std::string_view family, std::string_view word);

// The sub-word as the family's dispatcher compares it (trimmed and in
// lower case, or as written in a family that reads it exactly) when the
// family has that word; nothing when it has not.
[[nodiscard]] std::optional<std::string> familyWord(std::string_view family,
                                                    std::string_view word);

// The dispatchers' own tables, canonical words included: the root words
// ("export" is "config export") and the `cluster` words ("cluster list").
[[nodiscard]] std::span<const SubWord> rootCommandWords();
[[nodiscard]] std::span<const SubWord> clusterCommandWords();

}  // namespace tarvik::cli

// Small option helpers shared by the node, ping, agent and software
// commands.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/option_set.h"
#include "cluster/model.h"

namespace tarvik::cli {

// A secret given inline or read from a file (trailing CR/LF removed).
[[nodiscard]] base::Result<std::string> readSecretValueFileFlag(std::string_view label,
                                                                const std::string& inline_value,
                                                                std::string_view file_path);
// Home expansion of a command-line path.
[[nodiscard]] base::Result<std::string> expandCLIPath(std::string_view path);
// "direct" or "ipfabric"; "invalid --type %q (allowed: direct, ipfabric)".
[[nodiscard]] base::Result<std::string> parseTransportFlag(std::string_view text);
// "-h" or "--help": the words that ask a command for its usage where a
// node's name could stand.
[[nodiscard]] bool isHelpWord(std::string_view word);
// What a command that takes one node makes of missing and further words.
struct NodeWordRules {
  bool required = false;  // no node is a usage error
  // Without options: a leading word starting with "-" is an unknown option
  // (exit 2) instead of the node, as `cluster show` has it.
  bool refuse_options = false;
};
// What readNodeWordOrHelp ended with: the node word ("" when none is
// given), or nothing when the command ends here, `help` telling a help
// request from an error (both already reported on `err`).
struct NodeWordRead {
  std::optional<std::string> node;
  bool help = false;
};
// How every command with options that takes one node reads its words: the
// node is a leading word (splitLeadingSelector), and the options of `set`
// are read both before and after it; else the node is the first word left
// after the options. Help words print the command's options; a parse
// error, or words that do not fit `usage` under `rules` (a word after the
// node among them), end the command.
[[nodiscard]] NodeWordRead readNodeWordOrHelp(std::ostream& err, OptionSet& set,
                                              const std::vector<std::string>& words,
                                              std::string_view usage, NodeWordRules rules = {});
// readNodeWordOrHelp for a command that answers help as an option error
// (exit 2): nothing when the command ends.
[[nodiscard]] std::optional<std::string> readNodeWord(std::ostream& err, OptionSet& set,
                                                      const std::vector<std::string>& words,
                                                      std::string_view usage,
                                                      NodeWordRules rules = {});
// The same for a command without options: only "-h" and "--help" print
// `usage` (exit 2); any other word, also one starting with "-", is the
// node (unless `rules` refuse options), and a leading "--" is dropped.
[[nodiscard]] std::optional<std::string> readNodeWord(std::ostream& err,
                                                      const std::vector<std::string>& words,
                                                      std::string_view usage,
                                                      NodeWordRules rules = {});
// How a family of sub-words answers a line without its sub-word: no word
// prints `usage` on `err` (2), a help word ("-h", "--help", "help") on
// `out` (0); nothing when the line names a sub-word.
[[nodiscard]] std::optional<int> familyUsage(std::ostream& out, std::ostream& err,
                                             const std::vector<std::string>& words,
                                             std::string_view usage);
// What readPlainWords ended with: the words, or nothing when the command
// ends here with `code` (0 after a help word, else 2; already reported).
struct PlainWords {
  std::optional<std::vector<std::string>> words;
  int code = 0;
};
// How a command without options reads its words: between `min` and `max`
// plain words after an optional "--". Its option set is named after the
// command words of `usage` ("usage: tarvik cluster runbook run <id>\n"
// names "cluster runbook run"). A help word prints `usage`; any other
// option, or too few or too many words, is the option rule's usage error.
[[nodiscard]] PlainWords readPlainWords(std::ostream& err, std::string_view usage,
                                        const std::vector<std::string>& words, std::size_t min,
                                        std::size_t max);
// "password,key-path,key-passphrase,key-passphrase-file" for what is stored; "none".
[[nodiscard]] std::string authStoredSummary(const cluster::Cluster& c);

}  // namespace tarvik::cli

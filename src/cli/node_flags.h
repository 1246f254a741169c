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
// "-h", "-help" or "--help" (or "--h"): the words with which an option set
// asks for the usage.
[[nodiscard]] bool isHelpWord(std::string_view word);
// What a command that takes one node makes of missing and further words.
struct NodeWordRules {
  bool required = false;       // no node is a usage error
  bool extra_ignored = false;  // words after the node are ignored, not a usage error
};
// How every command that takes one node reads its words: the node is a
// leading word (splitLeadingSelector) or the first word left after the
// options of `set`; "" when none is given. A word starting with "-" is
// never a node: "-h", "-help" and "--help" print the command's usage (its
// options, or `usage` while the set has none) and end the command with
// exit 2, as any option error does. Nothing when parsing failed or the
// words do not fit `usage` under `rules` (already reported on `err`; exit 2).
[[nodiscard]] std::optional<std::string> readNodeWord(std::ostream& err, OptionSet& set,
                                                      const std::vector<std::string>& words,
                                                      std::string_view usage,
                                                      NodeWordRules rules = {});
// readNodeWord for a command without options, named `name` ("cluster use").
[[nodiscard]] std::optional<std::string> readNodeWord(std::ostream& err, std::string_view name,
                                                      const std::vector<std::string>& words,
                                                      std::string_view usage,
                                                      NodeWordRules rules = {});
// "password,key-path,key-passphrase,key-passphrase-file" for what is stored; "none".
[[nodiscard]] std::string authStoredSummary(const cluster::Cluster& c);

}  // namespace tarvik::cli

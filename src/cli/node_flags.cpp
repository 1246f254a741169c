/*
 * Turns the raw words and option values of commands into checked values: a node name, plain words,
 * a secret, a transport or a usage exit code. The word readers all rest on OptionSet, which
 * reports parse errors itself; they add the checks on how many words are left and whether a node
 * is missing. Once a reader returns nothing, the message is already written and the caller only
 * has to end the command.
 */
#include "cli/node_flags.h"

#include "base/fs.h"
#include "base/quote.h"
#include "base/secret_option.h"
#include "base/text.h"
#include "cli/output.h"
#include "cluster/key_file.h"
#include "cluster/service.h"

namespace tarvik::cli {

using base::fail;

base::Result<std::string> expandCLIPath(std::string_view path) { return cluster::expandPath(path); }

// The label serves both messages and option names: "key passphrase" becomes "key-passphrase" for
// the conflict error. A blank file path returns the inline value as it is, even when that is
// empty.
base::Result<std::string> readSecretValueFileFlag(std::string_view label, const std::string& inline_value,
                                                  std::string_view file_path) {
  if (base::trimSpace(file_path).empty()) return inline_value;
  std::string flag(label);
  for (char& c : flag) {
    if (c == ' ') c = '-';
  }
  // Checked before the file is opened, so giving both sources fails whatever the file holds.
  if (!inline_value.empty()) return fail("--" + flag + " and --" + flag + "-file cannot be used together");
  const std::string context = "read " + std::string(label) + " file";
  auto path = expandCLIPath(file_path);
  if (!path) return fail(base::wrap(context, path.error()));
  auto content = cluster::readKeyFile(*path, cluster::kKeyPassphraseFile);
  if (!content) return fail(base::wrap(context, content.error()));
  while (!content->empty() && (content->back() == '\n' || content->back() == '\r')) content->pop_back();
  // Tested after the line ends are gone, so a file with nothing but newlines is refused. Spaces
  // are kept and count as content.
  if (content->empty()) return fail(std::string(label) + " file is empty");
  return content;
}

// Case and outer spaces do not matter, and a blank text means direct. The error quotes the text as
// it was typed.
base::Result<std::string> parseTransportFlag(std::string_view text) {
  const std::string t = base::toLower(base::trimSpace(text));
  if (t.empty() || t == "direct") return std::string(cluster::kTransportDirect);
  if (t == "ipfabric" || t == "ip-fabric" || t == "ip_fabric") return std::string(cluster::kTransportIPFabric);
  return fail("invalid --type " + base::quote(text) + " (allowed: direct, ipfabric)");
}

bool isHelpWord(std::string_view word) { return word == "-h" || word == "--help"; }

namespace {

// "cluster runbook run" of "usage: tarvik cluster runbook run <id>\n".
std::string commandOfUsage(std::string_view usage) {
  // Stops at the first placeholder or option: "usage: tarvik locker logs [--tail 200]" gives
  // "locker logs".
  std::string name;
  for (auto word : base::asciiFields(usage)) {
    if (word == "usage:" || word == "tarvik") continue;
    if (word.starts_with('<') || word.starts_with('[') || word.starts_with('-')) break;
    if (!name.empty()) name += ' ';
    name += word;
  }
  return name;
}

// The node among the words left after the options, or `node` when one came
// before them; nothing (the usage reported) when they do not fit `rules`.
std::optional<std::string> fitNodeWords(std::ostream& err, std::string node,
                                        const std::vector<std::string>& left,
                                        std::string_view usage, NodeWordRules rules) {
  // One word may remain while the node is still unknown, none once it was found before the
  // options.
  const std::size_t room = node.empty() ? 1 : 0;
  if (left.size() > room) {
    err << usage;
    return std::nullopt;
  }
  // A word of spaces only trims to an empty name, so a required node still counts as missing.
  if (node.empty() && !left.empty()) node = std::string(base::trimSpace(left.front()));
  if (rules.required && node.empty()) {
    err << usage;
    return std::nullopt;
  }
  return node;
}

}  // namespace

NodeWordRead readNodeWordOrHelp(std::ostream& err, OptionSet& set,
                                const std::vector<std::string>& words, std::string_view usage,
                                NodeWordRules rules) {
  set.setUsageLine(usage);
  // The selector decides how many words may follow the options, so it is split off before
  // takesWords and parse.
  auto [selector, rest] = splitLeadingSelector(words);
  // One node, before the options or after them.
  set.takesWords(selector.empty() ? 1 : 0);
  auto parsed = set.parse(rest);
  if (!parsed.ok()) return {.node = std::nullopt, .help = parsed.help()};
  // When the words do not fit, `node` is empty and `help` stays false, which marks an error.
  return {.node = fitNodeWords(err, std::move(selector), parsed.args(), usage, rules)};
}

std::optional<std::string> readNodeWord(std::ostream& err, OptionSet& set,
                                        const std::vector<std::string>& words,
                                        std::string_view usage, NodeWordRules rules) {
  return readNodeWordOrHelp(err, set, words, usage, rules).node;
}

std::optional<std::string> readNodeWord(std::ostream& err, const std::vector<std::string>& words,
                                        std::string_view usage, NodeWordRules rules) {
  if (rules.refuse_options) {
    // A set without options makes any leading "-x" an undefined option, and its help is just the
    // usage line.
    OptionSet none(commandOfUsage(usage), err);
    return readNodeWord(err, none, words, usage, rules);
  }
  if (!words.empty() && isHelpWord(base::trimSpace(words.front()))) {
    err << usage;
    return std::nullopt;
  }
  // With no options to read, "-x" can only be a name; "--" still lets a
  // name that is a help word through.
  const bool dashes = !words.empty() && words.front() == "--";
  // With {"--", "-h"} the node is "-h", because the help check above looks at the first word only.
  const std::vector<std::string> left(words.begin() + (dashes ? 1 : 0), words.end());
  // For {"web1", "--json"} refuseWord reports an undefined option; for {"web1", "extra"} it prints
  // the usage line. Its result is dropped because returning nothing already ends the command.
  if (left.size() > 1) {
    // After the node, a word starting with "-" can only be an option.
    OptionSet none(commandOfUsage(usage), err);
    none.setUsageLine(usage);
    (void)none.refuseWord(left[1]);
    return std::nullopt;
  }
  return fitNodeWords(err, "", left, usage, rules);
}

std::optional<int> familyUsage(std::ostream& out, std::ostream& err,
                               const std::vector<std::string>& words, std::string_view usage) {
  if (words.empty()) {
    err << usage;
    return 2;
  }
  // Only the first word is looked at. An unknown sub-word also gives nothing, and refusing it is
  // left to the caller.
  const std::string_view word = base::trimSpace(words.front());
  if (!isHelpWord(word) && word != "help") return std::nullopt;
  out << usage;
  return 0;
}

PlainWords readPlainWords(std::ostream& err, std::string_view usage,
                          const std::vector<std::string>& words, std::size_t min, std::size_t max) {
  OptionSet set(commandOfUsage(usage), err);
  set.setUsageLine(usage);
  // The upper bound is enforced inside parse, so only too few words remain to be checked below.
  set.takesWords(max);
  auto parsed = set.parse(words);
  // Help has to be asked about before ok(), which is false for it as well; otherwise it would end
  // with 2.
  if (parsed.help()) return {.words = std::nullopt, .code = 0};
  if (!parsed.ok()) return {.words = std::nullopt, .code = 2};
  if (parsed.args().size() < min) {
    err << usage;
    return {.words = std::nullopt, .code = 2};
  }
  return {.words = parsed.args(), .code = 0};
}

// Lists option names in a fixed order and never the stored values. A field of spaces counts as not
// stored.
std::string authStoredSummary(const cluster::Cluster& c) {
  std::string out;
  auto add = [&](const std::string& field, std::string_view name) {
    if (base::trimSpace(field).empty()) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  add(c.password, base::secretOptionName(base::SecretOption::kPassword));
  add(c.key_path, "key-path");
  add(c.key_passphrase, base::secretOptionName(base::SecretOption::kKeyPassphrase));
  add(c.key_passphrase_file, "key-passphrase-file");
  return out.empty() ? "none" : out;
}

}  // namespace tarvik::cli

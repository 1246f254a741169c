#include "cli/node_flags.h"

#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/output.h"
#include "cluster/service.h"

namespace tarvik::cli {

using base::fail;

base::Result<std::string> expandCLIPath(std::string_view path) { return cluster::expandPath(path); }

base::Result<std::string> readSecretValueFileFlag(std::string_view label, const std::string& inline_value,
                                                  std::string_view file_path) {
  if (base::trimSpace(file_path).empty()) return inline_value;
  std::string flag(label);
  for (char& c : flag) {
    if (c == ' ') c = '-';
  }
  if (!inline_value.empty()) return fail("--" + flag + " and --" + flag + "-file cannot be used together");
  const std::string context = "read " + std::string(label) + " file";
  auto path = expandCLIPath(file_path);
  if (!path) return fail(base::wrap(context, path.error()));
  auto content = base::fs::readFile(*path);
  if (!content) return fail(base::wrap(context, content.error()));
  while (!content->empty() && (content->back() == '\n' || content->back() == '\r')) content->pop_back();
  if (content->empty()) return fail(std::string(label) + " file is empty");
  return content;
}

base::Result<std::string> parseTransportFlag(std::string_view text) {
  const std::string t = base::toLower(base::trimSpace(text));
  if (t.empty() || t == "direct") return std::string(cluster::kTransportDirect);
  if (t == "ipfabric" || t == "ip-fabric" || t == "ip_fabric") return std::string(cluster::kTransportIPFabric);
  return fail("invalid --type " + base::quote(text) + " (allowed: direct, ipfabric)");
}

bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "--h" || word == "-help" || word == "--help";
}

std::optional<std::string> readNodeWord(std::ostream& err, OptionSet& set,
                                        const std::vector<std::string>& words,
                                        std::string_view usage, NodeWordRules rules) {
  set.setUsageLine(usage);
  auto [selector, rest] = splitLeadingSelector(words);
  auto parsed = set.parse(rest);
  if (!parsed.ok()) return std::nullopt;
  const auto& left = parsed.args();
  const std::size_t room = selector.empty() ? 1 : 0;
  if (left.size() > room && !rules.extra_ignored) {
    err << usage;
    return std::nullopt;
  }
  if (selector.empty() && !left.empty()) selector = std::string(base::trimSpace(left.front()));
  if (rules.required && selector.empty()) {
    err << usage;
    return std::nullopt;
  }
  return selector;
}

std::optional<std::string> readNodeWord(std::ostream& err, std::string_view name,
                                        const std::vector<std::string>& words,
                                        std::string_view usage, NodeWordRules rules) {
  OptionSet set(std::string(name), err);
  return readNodeWord(err, set, words, usage, rules);
}

std::string authStoredSummary(const cluster::Cluster& c) {
  std::string out;
  auto add = [&](const std::string& field, std::string_view name) {
    if (base::trimSpace(field).empty()) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  add(c.password, "password");
  add(c.key_path, "key-path");
  add(c.key_passphrase, "key-passphrase");
  add(c.key_passphrase_file, "key-passphrase-file");
  return out.empty() ? "none" : out;
}

}  // namespace tarvik::cli

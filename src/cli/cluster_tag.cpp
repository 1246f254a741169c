// cluster tag and cluster kvm-tag.
#include <fmt/format.h>

#include <optional>

#include "base/json_codec.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/table_writer.h"

namespace tarvik::cli {
namespace {

constexpr const char* kTagUsage = "usage: tarvik cluster tag <add|rm|ls> [name-or-id]\n";
constexpr const char* kTagChangeUsage = "usage: tarvik cluster tag add|rm [name-or-id] --tags a,b\n";
constexpr const char* kKVMTagUsage =
    "usage: tarvik cluster kvm-tag <add|rm|ls> [name-or-id] --vm <name> [--tags a,b]\n";

enum class TagVerb { kList, kAdd, kRemove, kUnknown };

// Case and surrounding blanks are folded away first, so " LS " reads as kList and "Del" as
// kRemove. A word outside the three groups becomes kUnknown, which both callers answer with exit
// code 2 before they ask the service for anything.
TagVerb tagVerb(std::string_view word) {
  const std::string w = base::toLower(base::trimSpace(word));
  if (w == "ls" || w == "list" || w == "show") return TagVerb::kList;
  if (w == "add") return TagVerb::kAdd;
  if (w == "rm" || w == "del" || w == "remove") return TagVerb::kRemove;
  return TagVerb::kUnknown;
}

// The tags as the text outputs print them.
std::string joinComma(const cluster::StringList& tags) {
  std::vector<std::string> shown;
  shown.reserve(tags.size());
  // Each tag is cleaned on its own, before the separator is added. An empty list gives an empty
  // string, so a caller that wants "(none)" has to test for it first, as `tag ls` does.
  for (const auto& t : tags) shown.push_back(base::sanitizeNodeText(t));
  return fmt::format("{}", fmt::join(shown, ", "));
}

// {"cluster": ..., "tags": ...}; a null list when `null_when_empty`.
struct NodeTags {
  std::string cluster;
  cluster::StringList tags;
  bool null_when_empty = false;
  // Unset for `cluster tag`, whose JSON then has no "vm" key at all; kvm-tag add and rm fill it.
  std::optional<std::string> vm;
};

void writeJson(base::JsonWriter& w, const NodeTags& v) {
  w.beginObject();
  base::json::writeMember(w, "cluster", v.cluster);
  w.key("tags");
  // The flag matters only for an empty list. `tag ls` and the kvm-tag changes set it and print
  // null; `tag add` and `tag rm` leave it off and print the list even when the last tag is gone.
  if (v.tags.empty() && v.null_when_empty) {
    w.null();
  } else {
    base::json::writeJson(w, v.tags);
  }
  if (v.vm) {
    base::json::writeMember(w, "vm", *v.vm);
  }
  w.endObject();
}

void writeJson(base::JsonWriter& w, const std::vector<NodeTags>& list) {
  w.beginArray();
  for (const auto& v : list) writeJson(w, v);
  w.endArray();
}

// The selector before the options, else the first word after them.
// Nothing when both were given.
std::optional<std::string> selectorOf(const std::string& front, const Words& left) {
  // front may itself be empty, so a line that names no node yields an empty string rather than
  // nullopt. Only nullopt is a usage error; the empty selector goes on to the service.
  if (left.empty()) return front;
  if (!front.empty()) return std::nullopt;
  return left.front();
}

}  // namespace

int App::runClusterTag(cluster::Service& service, const Words& words, bool json) {
  // Has to come first: words.front() is used from the next line on and is undefined for an empty
  // list.
  if (auto code = familyUsage(out, err, words, kTagUsage)) return *code;
  const auto gated = gatedWord("cluster tag", words.front());
  if (!gated) return 2;
  const TagVerb verb = tagVerb(*gated);
  if (verb == TagVerb::kUnknown) {
    err << "unknown tag subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  if (verb == TagVerb::kList) {
    auto node_word = readNodeWord(err, Words(words.begin() + 1, words.end()),
                                  "usage: tarvik cluster tag ls [name-or-id]\n");
    if (!node_word) return 2;
    const std::string& selector = *node_word;
    // A blank selector lists every cluster the service returns. Only this test trims; Get below
    // receives the selector untrimmed.
    if (base::trimSpace(selector).empty()) {
      auto list = service.List();
      if (!list) {
        return printFailure(err, "cluster tag ls", list.error());
      }
      if (json) {
        std::vector<NodeTags> all;
        for (const auto& c : list->clusters) all.push_back({c.name, c.tags, true, {}});
        return writeJSONResult(out, err, "cluster tag ls", all);
      }
      TableWriter table;
      table.row({"CLUSTER", "TAGS"});
      for (const auto& c : list->clusters) {
        table.row({base::sanitizeNodeText(c.name), c.tags.empty() ? "(none)" : joinComma(c.tags)});
      }
      table.flush(out);
      return 0;
    }
    auto c = service.Get(selector);
    if (!c) {
      return printFailure(err, "cluster tag ls", c.error());
    }
    if (json) return writeJSONResult(out, err, "cluster tag ls", NodeTags{c->name, c->tags, true, {}});
    out << "Cluster: " << base::sanitizeNodeText(c->name) << "\n";
    out << "Tags: " << (c->tags.empty() ? "(none)" : joinComma(c->tags)) << "\n";
    return 0;
  }
  // Keeps the word the operator chose, not the verb it maps to: "DEL" names the option set and the
  // error label "cluster tag del", though it runs as kRemove.
  const std::string sub = base::toLower(base::trimSpace(words.front()));
  auto [front, rest] = splitLeadingSelector(Words(words.begin() + 1, words.end()));
  OptionSet set("cluster tag " + sub, err);
  auto& tags_flag = set.text("tags", "", "Comma separated tags");
  set.takesWords(OptionSet::kAnyWords);  // tags may follow the node
  if (!set.parse(rest).ok()) return 2;
  auto selector = selectorOf(front, set.args());
  if (!selector) {
    err << kTagChangeUsage;
    return 2;
  }
  cluster::StringList tags = parseTagsCSV(tags_flag);
  // Once selectorOf has succeeded, leftover words exist only if no selector stood before the
  // options. The first of them is then the selector and tags start at the second: leftovers `web a
  // b` give the tags a and b.
  if (tags.empty() && set.args().size() > 1) tags.assign(set.args().begin() + 1, set.args().end());
  // Tags from both sources are refused rather than merged. With `--tags x` and leftovers `web a`,
  // tags is already x, the flag parses as non-empty and two words remain, so the usage is printed
  // and the code is 2.
  if (!tags.empty() && !parseTagsCSV(tags_flag).empty() && set.args().size() > 1) {
    err << kTagChangeUsage;
    return 2;
  }
  if (tags.empty()) {
    err << "cluster tag: provide tags with --tags a,b\n";
    return 2;
  }
  // Both calls yield the node's record after the change, so the output below shows the full
  // resulting tag list, not just the tags named on the line.
  auto c = verb == TagVerb::kAdd ? service.AddClusterTags(*selector, tags)
                                 : service.RemoveClusterTags(*selector, tags);
  if (!c) {
    return printFailure(err, fmt::format("cluster tag {}", sub), c.error());
  }
  if (json) return writeJSONResult(out, err, "cluster tag " + sub, NodeTags{c->name, c->tags, false, {}});
  out << fmt::format("{} tags for {}: {}\n", base::toUpper(words.front()),
                     base::sanitizeNodeText(c->name), joinComma(c->tags));
  return 0;
}

int App::runClusterKVMTag(cluster::Service& service, const Words& words, bool json) {
  if (auto code = familyUsage(out, err, words, kKVMTagUsage)) return *code;
  const auto gated = gatedWord("cluster kvm-tag", words.front());
  if (!gated) return 2;
  // The options are read before an unknown word is answered, in a set
  // named for the word as typed.
  const std::string sub = base::toLower(base::trimSpace(words.front()));
  auto [front, rest] = splitLeadingSelector(Words(words.begin() + 1, words.end()));
  const TagVerb verb = tagVerb(*gated);
  OptionSet set("cluster kvm-tag " + sub, err);
  auto& vm_flag = set.text("vm", "", "KVM domain name");
  // A listing takes no tags, as `tag ls` takes none: a --tags there would
  // read as a filter it is not.
  std::string no_tags;
  // The reference needs a string to bind to in either case. For a listing it is the local no_tags,
  // and --tags is not registered with the set at all.
  auto& tags_flag = verb == TagVerb::kList ? no_tags : set.text("tags", "", "Comma separated tags");
  set.takesWords(OptionSet::kAnyWords);  // tags may follow the node
  if (!set.parse(rest).ok()) return 2;
  auto selector = selectorOf(front, set.args());
  // A listing may take one leftover word, and only as its selector. `ls --vm x web` has an empty
  // front and one word, which passes; `ls --vm x web extra` has two and gets the usage.
  if (!selector || (verb == TagVerb::kList && set.args().size() > (front.empty() ? 1 : 0))) {
    err << kKVMTagUsage;
    return 2;
  }
  // Trimmed once here, so a blank --vm counts as missing for add and rm, and the same key is used
  // for the service call and the kvm_tags lookup.
  const std::string vm(base::trimSpace(vm_flag));
  if (verb == TagVerb::kUnknown) {
    err << "unknown kvm-tag subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  if (verb == TagVerb::kList) {
    // vm may be empty here: the check that demands --vm comes after this branch and concerns only
    // add and rm.
    auto tags = service.ListKVMTags(*selector, vm);
    if (!tags) {
      return printFailure(err, "kvm-tag ls", tags.error());
    }
    if (json) return writeJSONResult(out, err, "kvm-tag ls", *tags);
    if (tags->empty()) out << "(no vm tags)\n";
    for (const auto& [name, list] : *tags) {
      out << base::sanitizeNodeText(name) << ": " << joinComma(list) << "\n";
    }
    return 0;
  }
  if (vm.empty()) {
    err << "kvm-tag: --vm is required\n";
    return 2;
  }
  cluster::StringList tags = parseTagsCSV(tags_flag);
  if (tags.empty() && set.args().size() > 1) tags.assign(set.args().begin() + 1, set.args().end());
  if (tags.empty()) {
    err << "kvm-tag: provide tags with --tags a,b\n";
    return 2;
  }
  auto c = verb == TagVerb::kAdd ? service.AddKVMTag(*selector, vm, tags)
                                 : service.RemoveKVMTag(*selector, vm, tags);
  if (!c) {
    return printFailure(err, fmt::format("kvm-tag {}", sub), c.error());
  }
  cluster::StringList now;
  // A VM with no entry in the map is not an error: now stays empty, the JSON prints null for its
  // tags and the text line ends after the colon.
  if (auto it = c->kvm_tags.find(vm); it != c->kvm_tags.end()) now = it->second;
  if (json) return writeJSONResult(out, err, "kvm-tag " + sub, NodeTags{c->name, now, true, vm});
  out << fmt::format("{} vm tags for {}/{}: {}\n", base::toUpper(words.front()),
                     base::sanitizeNodeText(c->name), base::sanitizeNodeText(vm), joinComma(now));
  return 0;
}

}  // namespace tarvik::cli

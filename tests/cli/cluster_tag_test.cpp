// The JSON shapes of cluster tag and cluster kvm-tag: where an empty tag
// list is null and where it is [].
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cluster/service_fixture.h"

namespace tarvik::cli {
namespace {

// The exit code and both streams of one command call, with the streams kept apart so that a test
// can tell a refusal on stderr from a result on stdout.
struct TagOutcome {
  int code;
  std::string out, err;
};

// Each call builds a new App with empty streams, so the captured text belongs to one command
// alone. The tags live behind service_, which all calls of one test share, so a step sees what the
// steps before it wrote.
class ClusterTagTest : public cluster::ServiceTest {
 protected:
  TagOutcome tag(const Words& words, bool json = true) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterTag(service_, words, json);
    return {code, out.str(), err.str()};
  }
  TagOutcome kvmTag(const Words& words, bool json = true) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterKVMTag(service_, words, json);
    return {code, out.str(), err.str()};
  }
};

// The steps depend on their order, as each runs on the tags the one before it left. The add shows
// how a list is normalized: "Prod, billing,,prod" is split at the commas, trimmed and lowercased,
// the blank item and the repeated prod are dropped and the rest is sorted, which leaves billing
// and prod. The rm answers [], yet the next listing of the same node gives null again.
TEST_F(ClusterTagTest, NodeTagShapes) {
  seed({"eu-1", "web"}, "clu_0");
  const std::pair<Words, std::string> steps[] = {
      // A listed node without tags: null.
      {{"ls", "eu-1"}, "{\n  \"cluster\": \"eu-1\",\n  \"tags\": null\n}\n"},
      {{"ls"},
       "[\n  {\n    \"cluster\": \"eu-1\",\n    \"tags\": null\n  },\n"
       "  {\n    \"cluster\": \"web\",\n    \"tags\": null\n  }\n]\n"},
      {{"add", "eu-1", "--tags", "Prod, billing,,prod"},
       "{\n  \"cluster\": \"eu-1\",\n  \"tags\": [\n    \"billing\",\n    \"prod\"\n  ]\n}\n"},
      // A removal that leaves none: an empty list.
      {{"rm", "eu-1", "--tags", "prod,billing"},
       "{\n  \"cluster\": \"eu-1\",\n  \"tags\": []\n}\n"},
      {{"LIST", "eu-1"}, "{\n  \"cluster\": \"eu-1\",\n  \"tags\": null\n}\n"},
  };
  for (const auto& [words, want] : steps) {
    auto r = tag(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << words.front();
  }
}

// A listing of VM tags is an object keyed by VM name, so a node without them gives {} where a node
// listing has null. The name " web01 " is stored trimmed, and a listing that asks for WEB01 finds
// it and shows the stored spelling.
TEST_F(ClusterTagTest, VMTagShapes) {
  seed({"eu-1"}, "clu_0");
  const std::pair<Words, std::string> steps[] = {
      {{"ls", "eu-1"}, "{}\n"},
      {{"add", "eu-1", "--vm", " web01 ", "--tags", "critical"},
       "{\n  \"cluster\": \"eu-1\",\n  \"tags\": [\n    \"critical\"\n  ],\n  \"vm\": "
       "\"web01\"\n}\n"},
      {{"ls", "--vm", "WEB01"}, "{\n  \"web01\": [\n    \"critical\"\n  ]\n}\n"},
      // The VM's last tag gone: null, and the VM leaves the list.
      {{"rm", "eu-1", "--vm", "web01", "--tags", "critical"},
       "{\n  \"cluster\": \"eu-1\",\n  \"tags\": null,\n  \"vm\": \"web01\"\n}\n"},
      {{"ls"}, "{}\n"},
  };
  for (const auto& [words, want] : steps) {
    auto r = kvmTag(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << words.front();
  }
}

// The text form of a change reports the tags the node has afterwards, not the ones the command
// named: removing "missing" from a node tagged prod still prints prod.
TEST_F(ClusterTagTest, TextAndUsage) {
  seed({"eu-1", "web"}, "clu_0");
  auto add = tag({"add", "eu-1", "--tags", "prod"}, false);
  EXPECT_EQ(add.out, "ADD tags for eu-1: prod\n");
  auto rm = tag({"rm", "eu-1", "--tags", "missing"}, false);
  EXPECT_EQ(rm.out, "RM tags for eu-1: prod\n");
  EXPECT_EQ(tag({"ls"}, false).out, "CLUSTER  TAGS\neu-1     prod\nweb      (none)\n");
  // Exit code 2 stands for words the command cannot accept, 1 for a well-formed command whose node
  // is not in the registry. A plain word after the node is refused here, while kvm-tag takes one
  // as its tags.
  const std::tuple<Words, int, std::string> cases[] = {
      {{}, 2, "usage: tarvik cluster tag <add|rm|ls> [name-or-id]\n"},
      {{"tidy"}, 2, "unknown tag subcommand \"tidy\"\n"},
      {{"add", "eu-1", "prod"}, 2, "usage: tarvik cluster tag add|rm [name-or-id] --tags a,b\n"},
      {{"add", "eu-1"}, 2, "cluster tag: provide tags with --tags a,b\n"},
      {{"add", "nope", "--tags", "x"}, 1, "cluster tag add: cluster not found\n"},
      {{"ls", "nope"}, 1, "cluster tag ls: cluster not found\n"},
  };
  for (const auto& [words, code, err] : cases) {
    auto r = tag(words, false);
    EXPECT_EQ(r.code, code) << err;
    EXPECT_EQ(r.err, err);
  }
  // The same line answers no words at all, a listing with a word too many and an unknown sub-word
  // followed by others; an unknown sub-word that stands alone is named in a message of its own.
  const std::string kvm_usage =
      "usage: tarvik cluster kvm-tag <add|rm|ls> [name-or-id] --vm <name> [--tags a,b]\n";
  // The options and the node come before the sub-word is looked at.
  const std::tuple<Words, int, std::string> vm_cases[] = {
      {{}, 2, kvm_usage},
      {{"add", "eu-1", "--tags", "critical"}, 2, "kvm-tag: --vm is required\n"},
      {{"add", "eu-1", "--vm", "web"}, 2, "kvm-tag: provide tags with --tags a,b\n"},
      {{"frob", "eu-1", "web"}, 2, kvm_usage},
      {{"frob"}, 2, "unknown kvm-tag subcommand \"frob\"\n"},
      {{"ls", "nope"}, 1, "kvm-tag ls: cluster not found\n"},
      // A listing takes no tags, as `tag ls` takes none, nor a word more.
      {{"ls", "eu-1", "--tags", "critical"},
       2,
       "flag provided but not defined: -tags\nUsage of cluster kvm-tag ls:\n  -vm string\n    "
       "\tKVM "
       "domain name\n"},
      {{"ls", "eu-1", "web"}, 2, kvm_usage},
      {{"rm", "nope", "--vm", "web", "--tags", "x"}, 1, "kvm-tag rm: cluster not found\n"},
  };
  for (const auto& [words, code, err] : vm_cases) {
    auto r = kvmTag(words, false);
    EXPECT_EQ(r.code, code) << err;
    EXPECT_EQ(r.err, err);
  }
  // Neither frob nor --bogus is known, and it is the option that gets reported. Only the start of
  // the text is compared, because a usage text may follow the message.
  auto bad_option = kvmTag({"frob", "--bogus"}, false);
  EXPECT_EQ(bad_option.code, 2);
  EXPECT_TRUE(bad_option.err.starts_with("flag provided but not defined: -bogus\n"))
      << bad_option.err;
  // Options may come before the node, and without --tags the word after the node is read as the
  // tag list: eu-1 is the node, gold the tag.
  EXPECT_EQ(kvmTag({"add", "--vm", "web", "eu-1", "gold"}, false).out,
            "ADD vm tags for eu-1/web: gold\n");
}

}  // namespace
}  // namespace tarvik::cli

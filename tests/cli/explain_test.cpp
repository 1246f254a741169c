/*
 * Checks the lookup behind the explain command, which searches a list of command synopses and a
 * set of known refusals. Every call runs on a new App and compares whole output texts, so the
 * order of the matches is fixed as well. Case does not matter, and several words are searched as
 * one phrase.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/app.h"

namespace tarvik::cli {
namespace {

// Exit code and both streams of one lookup. They are kept apart because a search without a match
// answers on stdout and leaves stderr empty.
struct ExplainOutcome {
  int code;
  std::string out, err;
};

ExplainOutcome explain(const Words& words) {
  std::ostringstream out, err;
  App app(out, err);
  int code = app.runExplain(words);
  return {code, out.str(), err.str()};
}

// No words list every synopsis, one per line, so the twenty line feeds count the entries; adding a
// synopsis means changing this number.
TEST(Explain, FiltersTheSynopses) {
  auto all = explain({});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 20);
  EXPECT_TRUE(all.out.starts_with("cluster list\ncluster show [name]\n")) << all.out;
  EXPECT_TRUE(all.out.ends_with("cluster agent update [name] --restart-bot=true\n")) << all.out;

  // A search can hit several entries, as "TAG" does with tag and kvm-tag. "Agent" and "STATUS" are
  // joined to "agent status", which only one synopsis contains.
  const std::pair<Words, std::string> cases[] = {
      {{"backup"},
       "cluster backup target add|ls|rm\ncluster backup plan add|ls|rm\ncluster backup run "
       "<plan>\n"},
      {{"--find", "TAG"},
       "cluster tag add|rm [name] --tags prod,billing | ls [name]\n"
       "cluster kvm-tag add|rm [name] --vm vm123 --tags critical | ls [name] [--vm vm123]\n"},
      // --find wins over the words.
      {{"--find", "change", "backup"}, "cluster change-history --tail 100\n"},
      {{"Agent", "STATUS"}, "cluster agent status\n"},
  };
  for (const auto& [words, want] : cases) {
    auto r = explain(words);
    EXPECT_EQ(r.code, 0) << want;
    EXPECT_EQ(r.out, want);
  }
  // No match is exit code 1, and the message shows the phrase in lower case, as it was searched.
  auto none = explain({"nothing-like-THIS"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No explain matches for \"nothing-like-this\"\n");
  EXPECT_EQ(none.err, "");
}

// A refusal pasted whole, or looked up by its words, gets what to do.
TEST(Explain, RefusalsGetTheirWayOut) {
  const std::string host_key =
      "knownhosts: key mismatch: the node showed another SSH host key than known_hosts lists for "
      "it (the error names the host, the file and the line). If its key was changed on purpose "
      "(the node was reinstalled), remove the old one with ssh-keygen -f <file> -R '<host>' and "
      "connect again; otherwise do not connect.\n";
  const std::string pin =
      "agent TLS: fingerprint mismatch: the node's agent showed another TLS certificate than the "
      "one pinned for it. If the agent was redeployed, pin its new certificate with tarvik "
      "cluster agent adopt-auth <node>; otherwise do not trust the address.\n";
  // The search works in both directions: a pasted error is recognized by the known phrase inside
  // it, and a few words are found inside that phrase. "mismatch" alone occurs in both refusals, so
  // both answers are printed, the host key first.
  const std::pair<Words, std::string> cases[] = {
      {{"exec: ssh: handshake failed: knownhosts: key mismatch: [10.0.0.5]:2222 is listed with "
        "another key in /root/.ssh/known_hosts:3; if the node's key was changed on purpose, remove "
        "the old one with ssh-keygen -f '/root/.ssh/known_hosts' -R '[10.0.0.5]:2222'"},
       host_key},
      {{"key", "MISMATCH"}, host_key},
      {{"--find", "agent TLS: fingerprint mismatch"}, pin},
      {{"mismatch"}, host_key + pin},
  };
  for (const auto& [words, want] : cases) {
    auto r = explain(words);
    EXPECT_EQ(r.code, 0) << words.front();
    EXPECT_EQ(r.out, want);
  }
}

}  // namespace
}  // namespace tarvik::cli

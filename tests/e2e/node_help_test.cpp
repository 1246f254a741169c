// "-h" and "--help" are never taken as a node's name: every command that
// takes a node prints its own usage instead, against a registry that holds
// nodes of exactly those names.
#include <future>

#include "e2e_fixture.h"

namespace tarvik {
namespace {

// Each test runs the built command against a registry on disk, then reads that registry back
// through names() to see whether a word was taken as a node. The exit code and the two streams
// tell how the word was understood; the registry tells what was done with it.
class NodeHelpTest : public E2ETest {
 protected:
  // Two nodes bear the help words themselves, so a command that took such a word as a name would
  // find a node and act on it, instead of failing with "not found" and hiding the mistake.
  void SetUp() override { seed({"web", "--help", "-h"}); }

  // Reads the file anew at each call, so it sees what the commands run before it have saved. The
  // names keep their stored order, and the comparisons in the tests therefore check the order too.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Kept in a local of its own so that the registry outlives the loop over its clusters.
    const cluster::Registry reg = store().Load().value();
    for (const auto& c : reg.clusters) out.push_back(c.name);
    return out;
  }
};

TEST_F(NodeHelpTest, DisconnectHelpLeavesANodeNamedHelp) {
  // Three words for one command: whichever is typed, the usage names "disconnect".
  for (const char* command : {"disconnect", "rm", "remove"}) {
    for (const char* word : {"--help", "-h"}) {
      auto r = run({"cluster", command, word});
      // Code 2 marks a usage error. A name that was looked up and not found gives 1, as the next
      // test shows.
      EXPECT_EQ(r.code, 2) << command << " " << word;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "usage: tarvik cluster disconnect <name-or-id>\n");
    }
  }
  // Checked once after all six runs: a node removed by any of them would be missing here.
  EXPECT_EQ(names(), (std::vector<std::string>{"web", "--help", "-h"}));
  // After "--" the word is a name again.
  auto r = run({"cluster", "disconnect", "--", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected cluster \"--help\"\n");
  // Just the node named after "--" is gone; its neighbour "-h" stays.
  EXPECT_EQ(names(), (std::vector<std::string>{"web", "-h"}));
}

// Where a command has no options, only "-h" and "--help" ask for help: any
// other word starting with "-" is the node's name.
TEST_F(NodeHelpTest, ADashWordIsTheNodeWhereNoOptionIsDefined) {
  cluster::Registry reg = store().Load().value();
  // The three seeded nodes end at clu_2, so clu_3 is free for this one.
  reg.clusters.push_back(testing::loopbackNode("clu_3", "-x"));
  ASSERT_TRUE(store().Save(reg));
  // "cluster not found" with code 1 proves that the word reached the lookup, since an option error
  // would give 2 and a usage text. "-help" with a single dash is such a name as well. The last
  // case finds its node, so a dash word works as a name and does not merely fail as one.
  const struct {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"cluster", "use", "-y"}, 1, "", "set active cluster: cluster not found\n"},
      {{"cluster", "use", "-help"}, 1, "", "set active cluster: cluster not found\n"},
      {{"cluster", "disconnect", "-y"}, 1, "", "disconnect cluster: cluster not found\n"},
      {{"cluster", "use", "-x"}, 0, "Active cluster is now \"-x\"\n", ""},
  };
  for (const auto& c : cases) {
    // The last word tells apart cases that share a command and an error text.
    SCOPED_TRACE(c.words.back());
    auto r = run(c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The failed "use" cases come before the one that succeeds, so the active node at the end is the
  // one from the last case.
  EXPECT_EQ(store().Load().value().active_cluster_id, "clu_3");
  EXPECT_EQ(names(), (std::vector<std::string>{"web", "--help", "-h", "-x"}));
}

// Each command's usage for "--help" and "-h": its options where it has
// some, else its usage line; exit 2 as for any option error (the usage,
// traffic and graph commands and the dashboards answer help with 0).
TEST_F(NodeHelpTest, EveryNodeCommandPrintsItsUsage) {
  // A starred text pins the title and the start of the first option, so options may be added
  // further down without a change here. Without the star the whole error stream must match, down
  // to its final newline.
  const struct {
    std::vector<std::string> words;
    int code;
    std::string usage;  // the whole error stream, or its start after "*"
  } cases[] = {
      {{"cluster", "show"}, 2, "usage: tarvik cluster show [name-or-id]\n"},
      {{"cluster", "get"}, 2, "usage: tarvik cluster show [name-or-id]\n"},
      {{"cluster", "current"}, 2, "usage: tarvik cluster current\n"},
      {{"cluster", "use"}, 2, "usage: tarvik cluster use <name-or-id>\n"},
      {{"cluster", "set-auth"}, 2, "*Usage of cluster set-auth:\n  -auth string\n"},
      {{"cluster", "openssh"}, 2, "usage: tarvik cluster openssh [name-or-id]\n"},
      {{"cluster", "ssh"}, 2, "usage: tarvik cluster openssh [name-or-id]\n"},
      {{"cluster", "exec"}, 2, "usage: tarvik cluster exec <name-or-id> -- <command>\n"},
      {{"cluster", "ping"}, 2, "*Usage of cluster ping:\n  -agent\n"},
      {{"cluster", "bootstrap"}, 2, "*Usage of cluster bootstrap:\n  -"},
      {{"cluster", "agent", "status"}, 2, "*Usage of cluster agent status:\n  -timeout"},
      {{"cluster", "agent", "update"}, 2, "*Usage of cluster agent update:\n  -"},
      {{"cluster", "agent", "adopt-auth"},
       2,
       "usage: tarvik cluster agent adopt-auth [name-or-id]\n"},
      {{"cluster", "stats"}, 2, "*Usage of cluster stats:\n  -"},
      {{"cluster", "alert", "show"}, 2, "usage: tarvik cluster alert show [name-or-id]\n"},
      {{"cluster", "alert", "set"}, 2, "*Usage of cluster alert set:\n  -"},
      {{"cluster", "software", "show"}, 2, "usage: tarvik cluster software show [name-or-id]\n"},
      {{"cluster", "software", "scan"}, 2, "*Usage of cluster software scan:\n  -"},
      {{"cluster", "repo-tunnel", "enable"}, 2, "*Usage of cluster repo-tunnel enable:\n  -"},
      {{"cluster", "repo-tunnel", "disable"}, 2, "*Usage of cluster repo-tunnel disable:\n  -"},
      {{"cluster", "repo-tunnel", "install"}, 2, "*Usage of cluster repo-tunnel install:\n  -"},
      {{"cluster", "repo-tunnel", "status"},
       2,
       "usage: tarvik cluster repo-tunnel status <node>\n"},
      {{"cluster", "repo-tunnel", "gateway-setup"},
       2,
       "*Usage of cluster repo-tunnel gateway-setup:\n  -"},
      {{"cluster", "tag", "ls"}, 2, "usage: tarvik cluster tag ls [name-or-id]\n"},
      {{"cluster", "tag", "add"}, 2, "*Usage of cluster tag add:\n  -tags"},
      {{"cluster", "tag", "rm"}, 2, "*Usage of cluster tag rm:\n  -tags"},
      {{"cluster", "kvm-tag", "ls"}, 2, "*Usage of cluster kvm-tag ls:\n  -"},
      {{"cluster", "alert-vm", "show"}, 2, "usage: tarvik cluster alert-vm show [name-or-id]\n"},
      {{"cluster", "alert-vm", "check"}, 2, "usage: tarvik cluster alert-vm check [name-or-id]\n"},
      {{"cluster", "alert-vm", "set"}, 2, "*Usage of cluster alert-vm set:\n  -"},
      {{"cluster", "alert-routing", "show"},
       2,
       "usage: tarvik cluster alert-routing show [name-or-id]\n"},
      {{"cluster", "alert-routing", "set"}, 2, "*Usage of cluster alert-routing set:\n  -"},
      {{"cluster", "runbook-trigger", "show"},
       2,
       "usage: tarvik cluster runbook-trigger show [name-or-id]\n"},
      {{"cluster", "runbook-trigger", "set"}, 2, "*Usage of cluster runbook-trigger set:\n  -"},
      {{"cluster", "p95"}, 2, "*Usage of cluster p95:\n  -"},
      {{"cluster", "slo"}, 2, "*Usage of cluster slo:\n  -"},
      {{"cluster", "capacity", "forecast"}, 2, "*Usage of cluster capacity forecast:\n  -range"},
      {{"cluster", "drift"}, 2, "usage: tarvik cluster drift [ack|baseline] [name-or-id]\n"},
      {{"cluster", "drift", "ack"}, 2, "*Usage of cluster drift ack:\n  -"},
      {{"cluster", "drift", "baseline", "show"},
       2,
       "usage: tarvik cluster drift baseline show [cluster]\n"},
      {{"cluster", "drift", "baseline", "set"},
       2,
       "usage: tarvik cluster drift baseline set [cluster]\n"},
      {{"cluster", "usage"}, 0, "*Usage of cluster usage:\n  -"},
      {{"cluster", "traffic"}, 0, "*Usage of cluster traffic:\n  -range"},
      {{"cluster", "graph"}, 0, "*Usage of cluster graph:\n  -"},
      {{"tui"}, 0, "*Usage of tui:\n  -"},
      {{"network"}, 0, "*Usage of network:\n  -"},
      {{"clusters"}, 0, "*Usage of clusters:\n  -"},
  };
  // One started command with what is expected of it. The line is kept as text for the failure
  // trace, because the words themselves move into the task.
  struct Run {
    std::string line;
    int code;
    // Points into the table above, which is declared before the runs and so outlives them.
    const std::string* usage;
    std::future<testing::ProcessResult> result;
  };
  std::vector<Run> runs;
  // Starts every command before any result is read, so they run side by side instead of adding up
  // their times. They share one home and registry, which works because help must change neither.
  for (const auto& c : cases) {
    for (const char* word : {"--help", "-h"}) {
      std::vector<std::string> words = c.words;
      words.emplace_back(word);
      std::string line;
      for (const auto& w : words) line += w + " ";
      // The words are copied into the task because the loop's own vector is gone before the task
      // is done. Capturing this is sound since the future of such a task waits for it when
      // destroyed, so no task outlives the test.
      runs.push_back({line, c.code, &c.usage,
                      std::async(std::launch::async, [this, words] { return run(words); })});
    }
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r.line);
    // Waits for this command to end. A future gives its result only once, so it is kept for the
    // checks below.
    const auto got = r.result.get();
    EXPECT_EQ(got.code, r.code) << got.err;
    // Help goes to the error stream even where the exit code is 0.
    EXPECT_EQ(got.out, "");
    // The star is a mark of the table and not part of the text, so it is cut off before comparing:
    // "*Usage of tui:" is looked for as "Usage of tui:".
    if (r.usage->starts_with("*")) {
      EXPECT_TRUE(got.err.starts_with(r.usage->substr(1))) << got.err;
    } else {
      EXPECT_EQ(got.err, *r.usage);
    }
  }
  // No node was looked up, changed, chosen or removed by its name.
  EXPECT_EQ(names(), (std::vector<std::string>{"web", "--help", "-h"}));
  // A "use" that took "--help" or "-h" as a name would have moved the active node away from "web",
  // which the list of names alone would not show.
  EXPECT_EQ(store().Load().value().active_cluster_id, "clu_0");
}

}  // namespace
}  // namespace tarvik

// Every word of a line is used or refused: each command of the help texts,
// given an option it does not define or words it does not take, refuses the
// line with the option rule's message (exit 2) before it does anything, and
// every family of sub-words answers a help word with its usage (exit 0).
#include <sstream>

#include "cli/command_exec.h"
#include "e2e_fixture.h"

namespace tarvik {
namespace {

class LineWordsTest : public E2ETest {
 protected:
  void SetUp() override { seed({"eu-1", "vm-host-3", "repo-vm", "edge-node-1"}); }

  // The command lines of the examples of a help text, without "tarvik";
  // lines whose last words are a command for the node (after "--") are
  // left out, as words appended to them belong to that command.
  std::vector<std::vector<std::string>> examples(const std::vector<std::string>& help_line) {
    auto help = run(help_line);
    EXPECT_EQ(help.code, 0) << help.err;
    std::vector<std::vector<std::string>> out;
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("  tarvik ") || line.find(" -- ") != std::string::npos) continue;
      auto words = cli::parseShellArgs(line);
      EXPECT_TRUE(words) << line;
      if (!words) continue;
      words->erase(words->begin());
      out.push_back(*words);
    }
    EXPECT_FALSE(out.empty()) << help_line.back();
    return out;
  }
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST_F(LineWordsTest, EveryExampleRefusesAnUndefinedOptionAndSpareWords) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& help : std::vector<std::vector<std::string>>{{"cluster", "help"},
                                                                {"cluster", "repo-tunnel", "help"},
                                                                {"bot", "telegram", "--help"},
                                                                {"config", "help"}}) {
    for (auto& words : examples(help)) lines.push_back(std::move(words));
  }
  ASSERT_GE(lines.size(), 50u);
  for (const auto& line : lines) {
    SCOPED_TRACE(joined(line));
    auto option = line;
    option.push_back("--bogus-word");
    auto r = run(option);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus-word\n")) << r.err;
    EXPECT_EQ(r.out, "");

    // A command with an optional node takes the first as its node.
    auto spare = line;
    spare.insert(spare.end(), {"spare-1", "spare-2"});
    r = run(spare);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("usage: tarvik ") || r.err.starts_with("Usage of ") ||
                r.err.starts_with("unexpected argument(s): "))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing ran: no node changed, no task, plan or runbook was added.
  EXPECT_EQ(run({"cluster", "schedule", "ls"}).out, "(no tasks)\n");
  EXPECT_EQ(run({"cluster", "backup", "plan", "ls"}).out, "(no backup plans)\n");
  EXPECT_EQ(run({"cluster", "tag", "ls", "eu-1"}).out, "Cluster: eu-1\nTags: (none)\n");
}

TEST_F(LineWordsTest, TheGlobalOptionsAfterTheCommandWordAreRefusedWithAHint) {
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"cluster", "list", "--json"},
       "flag provided but not defined: -json\n"
       "--json is a global option: give it before the command word, as in tarvik --json cluster "
       "list\n"
       "usage: tarvik cluster list\n"},
      {{"cluster", "schedule", "ls", "--config=x"},
       "flag provided but not defined: -config\n"
       "--config is a global option: give it before the command word, as in tarvik --config <path> "
       "cluster schedule ls\n"
       "usage: tarvik cluster schedule ls\n"},
      {{"cluster", "runbook", "run", "vm-health-check", "n2"},
       "usage: tarvik cluster runbook run <id>\n"},
      {{"cluster", "backup", "target", "add", "--name", "b2", "--enabled=false"},
       "*invalid boolean value \"false\" for -enabled: every target is stored enabled\n"},
      {{"cluster", "backup", "plan", "add", "--name", "p", "--enabled=0"},
       "*invalid boolean value \"0\" for -enabled: every plan is stored enabled\n"},
      {{"cluster", "show", "eu-1", "vm-host-3"}, "usage: tarvik cluster show [name-or-id]\n"},
      {{"cluster", "openssh", "-x"},
       "flag provided but not defined: -x\nusage: tarvik cluster openssh [name-or-id]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    auto r = run(c.words);
    EXPECT_EQ(r.code, 2);
    if (c.err.starts_with('*')) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(1))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  auto json = run({"--json", "cluster", "list"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{")) << json.out;
}

// A family's usage is what it prints without its sub-word (exit 2 there);
// a help word prints the same on the result stream with exit 0. The words
// without options print their usage line for help as well.
TEST_F(LineWordsTest, AHelpWordAfterAFamilyPrintsItsUsage) {
  const std::vector<std::vector<std::string>> families = {
      {"cluster", "agent"},
      {"cluster", "alert"},
      {"cluster", "alert-vm"},
      {"cluster", "alert-routing"},
      {"cluster", "runbook-trigger"},
      {"cluster", "backup"},
      {"cluster", "backup", "target"},
      {"cluster", "backup", "plan"},
      {"cluster", "drift", "baseline"},
      {"cluster", "report"},
      {"cluster", "runbook"},
      {"cluster", "schedule"},
      {"cluster", "software"},
      {"cluster", "tag"},
      {"cluster", "kvm-tag"},
  };
  for (const auto& family : families) {
    auto bare = run(family);
    ASSERT_EQ(bare.code, 2) << joined(family);
    ASSERT_TRUE(bare.err.starts_with("usage: tarvik " + joined(family))) << bare.err;
    for (const char* word : {"--help", "-h", "help"}) {
      auto words = family;
      words.push_back(word);
      auto r = run(words);
      EXPECT_EQ(r.code, 0) << joined(words) << ": " << r.err;
      EXPECT_EQ(r.out, bare.err) << joined(words);
      EXPECT_EQ(r.err, "") << joined(words);
    }
  }
  const struct {
    std::vector<std::string> words;
    std::string usage;  // on the result stream, or the error stream after "!"
  } others[] = {
      {{"cluster", "capacity", "--help"},
       "usage: tarvik cluster capacity forecast [cluster] [--range 7d|30d|all]\n"},
      {{"locker", "--help"}, "usage: tarvik locker <status|set|unlock|lock|disable|logs>\n"},
      {{"cluster", "runbook", "run", "--help"}, "!usage: tarvik cluster runbook run <id>\n"},
      {{"cluster", "runbook", "list", "-h"}, "!usage: tarvik cluster runbook list\n"},
      {{"cluster", "schedule", "rm", "--help"},
       "!usage: tarvik cluster schedule rm <task-id-or-name>\n"},
      {{"cluster", "backup", "run", "--help"},
       "!usage: tarvik cluster backup run <plan-id-or-name>\n"},
      {{"cluster", "backup", "plan", "run", "-h"},
       "!usage: tarvik cluster backup plan run <id-or-name>\n"},
      {{"cluster", "list", "--help"}, "!usage: tarvik cluster list\n"},
  };
  for (const auto& c : others) {
    auto r = run(c.words);
    EXPECT_EQ(r.code, 0) << joined(c.words) << ": " << r.err;
    if (c.usage.starts_with('!')) {
      EXPECT_EQ(r.err, c.usage.substr(1)) << joined(c.words);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, c.usage) << joined(c.words);
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace tarvik

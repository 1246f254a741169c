// A new name, host, user, tag, VM name, task, runbook or backup name of more
// than 256 characters is refused where it is typed, naming the field; one of
// 256 is taken.
#include <fstream>

#include "e2e_fixture.h"

namespace tarvik {
namespace {

class NameLengthTest : public E2ETest {
 protected:
  // The one seeded node is what the tag and kvm-tag cases name, and it counts towards the two
  // nodes expected at the end.
  void SetUp() override { seed({"beta"}); }

  // Arguments for a key-authenticated connect. The key file is written here, so it exists before
  // the command that names it runs; each call rewrites the same file with the same content.
  std::vector<std::string> connect(const std::string& name, const std::string& host,
                                   const std::string& user) {
    const std::string key = home_.file("k");
    std::ofstream(key) << "key";
    return {"cluster",  "connect", "--name",     name, "--host",       host,
            "--user",   user,      "--auth",     "key", "--key-path",  key,
            "--skip-check"};
  }
};

// One character over the limit, in one-byte letters, so bytes and characters agree here.
const std::string kLong(257, 'n');
// 256 characters of two bytes each: the limit counts characters.
std::string longest() {
  // The result is 512 bytes long, so a limit that counted bytes would refuse it.
  std::string s;
  for (int i = 0; i < 256; ++i) s += "\xc3\xa9";
  return s;
}

TEST_F(NameLengthTest, NamesOverTheLimitAreRefusedNamingTheField) {
  using Case = RefusalCase;
  // An empty message marks a command that must be accepted. In the tag case "ok" is valid and only
  // the second tag is too long. The backup plan names a target "t" that is not stored, so the
  // length of the plan's name has to be reported ahead of that.
  const Case cases[] = {
      {connect(kLong, "10.0.0.9", "ops"),
       "connect cluster: --name must be at most 256 characters\n"},
      {connect("n1", std::string(257, 'h'), "ops"),
       "connect cluster: --host must be at most 256 characters\n"},
      {connect("n1", "10.0.0.9", std::string(257, 'u')),
       "connect cluster: --user must be at most 256 characters\n"},
      {connect(longest(), "10.0.0.9", "ops"), ""},
      {{"cluster", "tag", "add", "beta", "--tags", "ok," + kLong},
       "cluster tag add: tag must be at most 256 characters\n"},
      {{"cluster", "kvm-tag", "add", "beta", "--vm", kLong, "--tags", "ok"},
       "kvm-tag add: vm name must be at most 256 characters\n"},
      {{"cluster", "schedule", "add", "--name", kLong, "--cmd", "uptime"},
       "schedule add: task name must be at most 256 characters\n"},
      {{"cluster", "schedule", "add", "--name", std::string(256, 't'), "--cmd", "uptime"}, ""},
      {{"cluster", "runbook", "add", "--id", kLong, "--name", "n", "--step", "a|cluster current"},
       "runbook add: runbook id must be at most 256 characters\n"},
      {{"cluster", "runbook", "add", "--id", "r1", "--name", kLong, "--step", "a|b"},
       "runbook add: runbook name must be at most 256 characters\n"},
      {{"cluster", "runbook", "add", "--id", "r1", "--name", "n", "--step", kLong + "|b"},
       "runbook add: runbook step title must be at most 256 characters\n"},
      // A description is free text.
      {{"cluster", "runbook", "add", "--id", "r2", "--name", "n", "--desc", std::string(1000, 'd'),
        "--step", "a|b"},
       ""},
      {{"cluster", "backup", "target", "add", "--name", kLong, "--type", "sftp"},
       "backup target add: target name must be at most 256 characters\n"},
      {{"cluster", "backup", "plan", "add", "--name", kLong, "--target", "t", "--path", "/etc"},
       "backup plan add: plan name must be at most 256 characters\n"},
  };
  expectRefusals(cases);
  // Only what was taken is stored.
  auto nodes = store().Load();
  ASSERT_TRUE(nodes);
  // "beta" from SetUp plus the 256-character name; the three refused connects add nothing.
  ASSERT_EQ(nodes->clusters.size(), 2u);
  for (const auto& node : nodes->clusters) {
    // Comparing the whole name also shows that it was stored uncut.
    EXPECT_TRUE(node.name == "beta" || node.name == longest()) << node.name;
    // One bad tag refuses the whole list: the valid "ok" beside it must not be stored either.
    EXPECT_TRUE(node.tags.empty()) << node.name;
    EXPECT_TRUE(node.kvm_tags.empty()) << node.name;
  }
  // The refused target and plan must leave no partial record.
  EXPECT_TRUE(nodes->backups.targets.empty());
  EXPECT_TRUE(nodes->backups.plans.empty());
}

}  // namespace
}  // namespace tarvik

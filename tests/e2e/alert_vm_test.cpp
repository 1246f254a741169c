// `cluster alert-vm check` over the real sshd, as a throw-away account whose
// login shell finds a stand-in virsh first in PATH: web running, db and a
// domain whose name carries an escape sequence shut off.
#include "sshd_e2e_fixture.h"

namespace tarvik {
namespace {

// The script answers `list` and exits 1 for another first argument. Its rows end in CR LF with a
// blank line last, and one state is two words, so the parser has to cope with all of that. The
// shell's printf, not the C++ compiler, turns \033 into the escape byte.
constexpr const char* kVirsh =
    "#!/bin/sh\n"
    "[ \"$1\" = list ] || exit 1\n"
    "printf ' Id   Name      State\\r\\n------------------------\\r\\n'\n"
    "printf ' 1    web       running\\r\\n'\n"
    "printf ' -    db        shut off\\r\\n'\n"
    "printf ' -    ev\\033[31mil   shut off\\r\\n\\r\\n'\n";

class AlertVMTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    if (!shared().sshd) GTEST_SKIP() << "sshd could not start: " << shared().why;
    std::string why;
    vm_user_ = connectVirshNode("kvm1", kVirsh, &why);
    if (!vm_user_) GTEST_SKIP() << why;
  }
  // Held by the fixture so that the account lasts for the whole test, across its several runs.
  std::unique_ptr<testing::TempUser> vm_user_;
};

TEST_F(AlertVMTest, CheckTextJsonAndExitCodes) {
  // No alert rule has been set yet, so two domains that are shut off still give OK and exit code
  // 0. The text form drops the escape sequence, leaving "evil".
  auto quiet = run({"cluster", "alert-vm", "check", "kvm1"});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out,
            "VMs total=3 running=1 shut_off=2 paused=0 others=0\n"
            "shut off: db, evil\n"
            "VM alerts OK\n");

  ASSERT_EQ(run({"cluster", "alert-vm", "set", "kvm1", "--enabled", "--warn-on-shutoff",
                 "--min-running", "2"})
                .code,
            0);
  // Warnings are a result and not an error: they go to standard output and err stays empty, while
  // exit code 1 lets a script notice them.
  auto warned = run({"cluster", "alert-vm", "check", "kvm1"});
  EXPECT_EQ(warned.code, 1) << warned.err;
  EXPECT_EQ(warned.err, "");
  EXPECT_EQ(warned.out,
            "VMs total=3 running=1 shut_off=2 paused=0 others=0\n"
            "shut off: db, evil\n"
            "! 2 VM(s) are shut off: db, evil\n"
            "! running VM count 1 is below min_running=2\n");

  // JSON keeps the names as the node gave them.
  auto json = run({"--json", "cluster", "alert-vm", "check", "kvm1"});
  EXPECT_EQ(json.code, 1) << json.err;
  EXPECT_NE(json.out.find("\"shut_off_names\": [\n    \"db\",\n    \"ev\\u001b[31mil\"\n  ]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"2 VM(s) are shut off: db, ev\\u001b[31mil\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"total\": 3"), std::string::npos) << json.out;

  // One running domain meets a minimum of 1, since the warning needs a count below it. With no
  // warnings left, the JSON omits the key.
  ASSERT_EQ(
      run({"cluster", "alert-vm", "set", "kvm1", "--warn-on-shutoff=false", "--min-running", "1"})
          .code,
      0);
  auto ok = run({"--json", "cluster", "alert-vm", "check", "kvm1"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out.find("\"warnings\""), std::string::npos) << ok.out;
}

TEST_F(AlertVMTest, CheckOfANodeThatAnswersNothing) {
  addDownNode();
  auto r = run({"cluster", "alert-vm", "check", "down"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix is compared, as the rest depends on how the connection failed.
  EXPECT_TRUE(r.err.starts_with("alert-vm check: ")) << r.err;
  auto missing = run({"cluster", "alert-vm", "check", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "alert-vm check: cluster not found\n");
}

}  // namespace
}  // namespace tarvik

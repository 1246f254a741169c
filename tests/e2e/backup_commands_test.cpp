// cluster backup's words, options, messages and JSON forms.
#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace tarvik {
namespace {

class BackupCommandsTest : public E2ETest {};

TEST_F(BackupCommandsTest, ListsAreNullOrEmptyTextAndUsageLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--json", "cluster", "backup", "TARGETS", "LIST"}, 0, "null\n", ""},
      {{"cluster", "backup", "target", "ls"}, 0, "(no backup targets)\n", ""},
      {{"--json", "cluster", "backup", "plans"}, 2, "", "usage: tarvik cluster backup plan <add|ls|rm|run>\n"},
      {{"cluster", "backup", "plan", "ls"}, 0, "(no backup plans)\n", ""},
      {{"cluster", "backup"}, 2, "", "usage: tarvik cluster backup <target|plan|run>\n"},
      {{"cluster", "backup", "run"}, 2, "", "usage: tarvik cluster backup run <plan-id-or-name>\n"},
      {{"cluster", "backup", "target", "test"}, 2, "", "usage: tarvik cluster backup target test <id-or-name>\n"},
      {{"cluster", "backup", "plan", "rm"}, 2, "", "usage: tarvik cluster backup plan rm <id-or-name>\n"},
      {{"cluster", "backup", "nope"}, 2, "", "unknown backup subcommand \"nope\"\n"},
      {{"cluster", "backup", "target", "Nope"}, 2, "", "unknown backup target subcommand \"Nope\"\n"},
      {{"cluster", "backup", "target", "rm", "x"}, 1, "", "backup target rm: backup target not found\n"},
      {{"cluster", "backup", "target", "add", "--name", "x", "--type", "ftp"}, 1, "",
       "backup target add: target type must be sftp|s3\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string what = c.args.back();
    EXPECT_EQ(r.code, c.code) << what << " " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(BackupCommandsTest, SecretsAreMaskedAndAShortIntervalFailsTheSchedule) {
  auto r = run({"cluster", "backup", "target", "add", "--name", "offsite", "--type", "sftp",
                "--sftp-host", "h", "--sftp-user", "u", "--sftp-password", "hunter2", "--enabled=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backup target added: offsite (clu_")) << r.out;
  r = run({"--json", "cluster", "backup", "target", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"sftp_password\": \"***\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"enabled\": true"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.out.find("s3_secret_key"), std::string::npos) << r.out;
  r = run({"cluster", "backup", "target", "ls"});
  EXPECT_NE(r.out.find("u@h:"), std::string::npos) << r.out;

  r = run({"cluster", "backup", "plan", "add", "--name", "n", "--target", "OFFSITE", "--path",
           "/etc, /srv", "--path", "/etc", "--every", "30s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "backup plan add: schedule create failed: --every must be >= 1m\n");
  r = run({"--json", "cluster", "backup", "plan", "ls"});
  EXPECT_NE(r.out.find("\"paths\": [\n      \"/etc\",\n      \"/srv\"\n    ]"), std::string::npos)
      << r.out;

  r = run({"cluster", "backup", "plan", "add", "--name", "m", "--target", "offsite", "--path", "/etc",
           "--schedule=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Scheduler task"), std::string::npos) << r.out;
  r = run({"cluster", "backup", "plan", "rm", "m"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backup plan removed: m (clu_")) << r.out;
}

}  // namespace
}  // namespace tarvik

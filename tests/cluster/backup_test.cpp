/*
 * Tests backups from the naming helpers up to the service that stores targets and plans. The
 * helpers are pure functions, checked on literal inputs. The service tests share a fixture with a
 * store in a temporary directory and go through add, run, test and remove, mostly checking which
 * error is reported and what was stored. A plan refers to its target by id, so a target has to be
 * added before a plan can name it. The last test checks the free-space floor on a real file.
 */
#include "cluster/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "cluster/service.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarvik::cluster {
namespace {

using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

TEST(BackupNamesTest, SanitizeBackupName) {
  struct Case {
    std::string in, out;
  };
  // Each character outside the kept set becomes one dash, even when it takes two bytes, and dashes
  // at the ends go: Ünïcode gives n-code. If nothing is left, the name is backup. The last input
  // is split into two literals because \xffb would be read as one longer escape.
  const Case cases[] = {
      {"Nightly /etc", "nightly--etc"},
      {"  Web-01 ", "web-01"},
      {"db_main.v2", "db_main.v2"},
      {"Ünïcode", "n-code"},
      {"é", "backup"},
      {"///", "backup"},
      {"", "backup"},
      {"a\xff" "b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeBackupName(c.in), c.out) << c.in;
  Time at = Time::parseRfc3339("2025-03-01T04:15:00Z").value();
  // The time is written in UTC without dashes or colons, so 04:15:00 becomes T041500Z.
  EXPECT_EQ(backupArchiveName("Nightly /etc", "Web-01", at), "nightly--etc-web-01-20250301T041500Z.tar.gz");
}

TEST(BackupNamesTest, PathsCommandsKeysAndUrls) {
  // Paths are trimmed before they are compared, so " /etc " repeats /etc; the first occurrence
  // keeps its place.
  EXPECT_EQ(normalizeBackupPaths({"/etc", " /etc ", "", "/srv/data", "/etc"}),
            (StringList{"/etc", "/srv/data"}));
  EXPECT_EQ(buildRemoteTarStreamCommand({"/etc", "/var/lib/app"}),
            "tar -czf - -- '/etc' '/var/lib/app'");
  // A quote inside a path closes the quoted string, adds the quote in double quotes and opens the
  // string again. The -- before the paths keeps tar from reading -rf as options.
  EXPECT_EQ(buildRemoteTarStreamCommand({"it's", "-rf"}), "tar -czf - -- 'it'\"'\"'s' '-rf'");
  // When no path is left after trimming, the command archives the root directory.
  EXPECT_EQ(buildRemoteTarStreamCommand({" ", ""}), "tar -czf - -- '/'");
  EXPECT_EQ(netJoinHostPort("2001:db8::5", 2222), "[2001:db8::5]:2222");
  // Port 0 stands for the default SSH port, and an IPv6 host gets brackets so its colons don't run
  // into the port.
  EXPECT_EQ(netJoinHostPort("h", 0), "h:22");
  EXPECT_EQ(backupObjectKey(" /a/b/ ", "x.tar.gz"), "a/b/x.tar.gz");
  // A prefix of slashes alone counts as empty, so the key doesn't begin with a slash.
  EXPECT_EQ(backupObjectKey("//", "x.tar.gz"), "x.tar.gz");
  EXPECT_EQ(sftpRemotePath(".", "x.tar.gz"), "x.tar.gz");
  EXPECT_EQ(sftpRemotePath("/srv/backups/", "x.tar.gz"), "/srv/backups/x.tar.gz");
  BackupTarget t;
  t.sftp_host = "h";
  t.sftp_port = 2222;
  EXPECT_EQ(sftpURL(t, "/srv/x"), "sftp://h:2222/srv/x");
  // No directory is set on this target, so the base directory is a dot, which the URL shows as /.
  // after the port.
  EXPECT_EQ(sftpURL(t, sftpBaseDir(t)), "sftp://h:2222/.");
  t.s3_endpoint = " s3.local:9000 ";
  t.s3_bucket = "bk";
  EXPECT_EQ(s3URL(t, "a/x"), "http://s3.local:9000/bk/a/x");
  t.s3_use_ssl = true;
  EXPECT_EQ(s3URL(t, ""), "https://s3.local:9000/bk");
}

// Members are built in the order declared: the directory first because the store's path lies in
// it, then the environment setting, which is in place before the store opens.
class BackupServiceTest : public ::testing::Test {
 protected:
  BackupServiceTest()
      : key_("TARVIK_MASTER_KEY", std::nullopt),
        service_(Store::NewStore(tmp_.file("cfg/clusters.enc")).value()) {}
  // Builds a target that is accepted as it stands, so a test can spoil one field and know what
  // caused the refusal. The upper-case type lets a test see it stored in lower case.
  BackupTarget sftp(std::string name) {
    BackupTarget t;
    t.name = std::move(name);
    t.type = "SFTP";
    t.sftp_host = "h";
    t.sftp_user = "u";
    t.sftp_password = "pw";
    return t;
  }
  TempDir tmp_;
  ScopedEnv key_;
  Service service_;
};

TEST_F(BackupServiceTest, AddTargetChecksInOrderAndStoresEnabled) {
  // Takes a fresh valid target, applies one change and submits it. The calls run while the table
  // below is being built, before the loop looks at any result.
  auto with = [&](auto change) {
    BackupTarget t = sftp("offsite");
    change(t);
    return service_.BackupAddTarget(t);
  };
  struct Case {
    const char* name;
    base::Result<BackupTarget> got;
    std::string error;
  };
  const Case cases[] = {
      {"name", with([](BackupTarget& t) { t.name = " "; }), "target name is required"},
      {"type", with([](BackupTarget& t) { t.type = "ftp"; }), "target type must be sftp|s3"},
      {"sftp host", with([](BackupTarget& t) { t.sftp_host = ""; }),
       "sftp target requires --sftp-host and --sftp-user"},
      {"sftp auth", with([](BackupTarget& t) { t.sftp_password = " "; }),
       "sftp target requires password or key (the password, left out at a terminal, is "
       "asked for without echo)"},
      {"s3 bucket", with([](BackupTarget& t) {
         t.type = "s3";
         t.s3_endpoint = "e";
       }),
       "s3 target requires --s3-endpoint and --s3-bucket"},
      {"s3 keys", with([](BackupTarget& t) {
         t.type = "s3";
         t.s3_endpoint = "e";
         t.s3_bucket = "b";
       }),
       "s3 target requires --s3-access-key and --s3-secret-key (the secret key, left out "
       "at a terminal, is asked for without echo)"},
      {"s3 endpoint with scheme", with([](BackupTarget& t) {
         t.type = "s3";
         t.s3_endpoint = "https://e";
         t.s3_bucket = "b";
         t.s3_access_key = "a";
         t.s3_secret_key = "s";
       }),
       "s3 endpoint must be host[:port]"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }
  // A refused target must not even create the store file, so this check comes before the first
  // successful add.
  EXPECT_FALSE(base::fs::exists(tmp_.file("cfg/clusters.enc")));

  BackupTarget off = sftp("offsite");
  // The caller's value is overridden: a new target is stored enabled.
  off.enabled = false;
  auto stored = service_.BackupAddTarget(off);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->type, "sftp");
  EXPECT_EQ(stored->sftp_port, 22);
  EXPECT_TRUE(stored->id.starts_with("clu_"));
  // Names clash regardless of case, and the message quotes the name as it was given.
  auto dup = service_.BackupAddTarget(sftp("Offsite"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "target \"Offsite\" already exists");
}

TEST_F(BackupServiceTest, PlansStoreTheTargetIdAndCleanPaths) {
  auto target = service_.BackupAddTarget(sftp("offsite"));
  ASSERT_TRUE(target);
  BackupPlan p;
  p.name = "nightly";
  // The target is found by name in any case, but the plan keeps its id.
  p.target_id = "OFFSITE";
  p.paths = {"/etc", " /etc ", "", "/srv/data"};
  p.compress = false;
  auto stored = service_.BackupAddPlan(p);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->target_id, target->id);
  EXPECT_EQ(stored->paths, (StringList{"/etc", "/srv/data"}));
  // The interval and retention were left unset above, so these are the defaults filled in;
  // compress was false and is stored as true.
  EXPECT_EQ(stored->every, "24h");
  EXPECT_EQ(stored->retain_days, 30);
  EXPECT_TRUE(stored->compress);
  EXPECT_TRUE(stored->enabled);
  p.name = " Nightly ";
  auto dup = service_.BackupAddPlan(p);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "plan \" Nightly \" already exists");
  p.name = "other";
  p.target_id = "nope";
  EXPECT_EQ(service_.BackupAddPlan(p).error().message(), "backup target \"nope\" not found");
  // The target is still the unknown one, yet the paths are reported, which shows that they are
  // checked before the target is looked up.
  p.paths = {};
  EXPECT_EQ(service_.BackupAddPlan(p).error().message(), "at least one path is required");

  // A target that plans use can go; the plan keeps pointing at it and its
  // run says so without recording anything.
  ASSERT_TRUE(service_.BackupRemoveTarget(" OFFSITE "));
  auto run = service_.BackupRunPlan(base::Context::background(), "nightly");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "backup target \"" + target->id + "\" not found");
  // Running a plan doesn't trim the name, whereas removing the target above did.
  EXPECT_EQ(service_.BackupRunPlan(base::Context::background(), " nightly").error().message(),
            "backup plan \" nightly\" not found");
  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].last_status, "");
  EXPECT_EQ(service_.BackupRemovePlan("x").error().message(), "backup plan not found");
  auto removed = service_.BackupRemovePlan(stored->id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "nightly");
}

TEST_F(BackupServiceTest, SftpKeyFileErrorsAreNamed) {
  // A key with a passphrase, which a target cannot keep: the way out named.
  ASSERT_TRUE(testing::generateKey(tmp_.file("locked_key"), "ed25519", "s3same"));
  struct Case {
    std::string key, err;
  };
  const Case cases[] = {
      {"missing_key",
       "read sftp key: open " + tmp_.file("missing_key") + ": no such file or directory"},
      {"locked_key",
       "parse sftp key: ssh: this private key is passphrase protected: an SFTP target takes a "
       "key without a passphrase: add the target again with such a key in --sftp-key, or with "
       "--sftp-password"},
  };
  for (const auto& c : cases) {
    // The target is named after its key file, so the same string finds it again below.
    BackupTarget t = sftp(c.key);
    t.sftp_password = "";
    t.sftp_key_path = tmp_.file(c.key);
    // Adding succeeds even though the key can't be used; the file is read when the target is
    // tested.
    ASSERT_TRUE(service_.BackupAddTarget(t));
    auto url = service_.BackupTestTarget(base::Context::background(), c.key);
    ASSERT_FALSE(url) << c.key;
    EXPECT_EQ(url.error().message(), c.err);
  }
}

// The spool stops while its file system still has the floor free, and
// says where to give it more room.
TEST(BackupSpoolTest, RoomBelowTheFloorIsRefusedByName) {
  TempDir tmp;
  const std::string path = tmp.file("spool");
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const bool room = checkSpoolRoom(fd, path, 0).has_value();
  // A floor of 2^60 bytes is more than a disk has free; divided by 2^20 it gives the 1099511627776
  // MiB in the message.
  auto refused = checkSpoolRoom(fd, path, 1ull << 60);
  ::close(fd);
  // The checks wait until the descriptor is closed, as a failing ASSERT returns from the test at
  // once.
  EXPECT_TRUE(room);
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().message();
  EXPECT_TRUE(text.starts_with("backup spool " + path + ": only ")) << text;
  EXPECT_TRUE(
      text.ends_with(" MiB free on its file system, below the floor of 1099511627776 MiB; "
                     "set TMPDIR to a directory with more room"))
      << text;
}

}  // namespace
}  // namespace tarvik::cluster

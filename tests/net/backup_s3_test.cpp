// Backup runs to S3: the local S3 server behind a SigV4-checking proxy.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "cluster/backup.h"
#include "net/s3/client.h"
#include "ssh_fixture.h"
#include "support/s3_server.h"

namespace tarvik::net {
namespace {

using tarvik::testing::TempDir;

constexpr const char* kAccess = "AKIDTARVIKTEST";
constexpr const char* kSecret = "s3cr3t-key-never-shown";

// Sets up one node whose files are archived and a local S3 server started with one bucket and one
// key pair. Tests build targets that match this server or differ from it in one setting.
class BackupS3Test : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    s3_ = tarvik::testing::S3Server::start(s3dir_.path(), "backups", kAccess, kSecret, &why);
    if (!s3_) GTEST_SKIP() << why;
    ::chmod(source_.path().c_str(), 0755);
    source_.write("etc/app.conf", "key=value\n");
    tarvik::testing::runProgram({"chmod", "-R", "a+rX", source_.path()});
    // push_back has to come first, since front() on an empty list is undefined. The node also
    // becomes the active cluster, as the plans below name no cluster of their own.
    ASSERT_TRUE(service_.updateRegistry([&](cluster::Registry& reg) -> base::Status {
      reg.clusters.push_back(commandNode());
      reg.active_cluster_id = reg.clusters.front().id;
      return {};
    }));
  }
  cluster::BackupTarget target(std::string secret) {
    cluster::BackupTarget t;
    t.name = "bucket";
    t.type = "s3";
    t.s3_endpoint = s3_->endpoint();
    t.s3_bucket = "backups";
    // The outer slashes must not end up doubled in the object's path: with /a/b/ the archive is
    // expected directly below /backups/a/b/.
    t.s3_prefix = "/a/b/";
    t.s3_access_key = kAccess;
    t.s3_secret_key = std::move(secret);
    t.s3_use_ssl = false;
    return t;
  }
  // Lists what the server holds on disk, as paths relative to its data directory and one per line,
  // so a test can look for an object without relying on what the client reports.
  std::string storedObjects() {
    std::string names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s3_->dataDir())) {
      names += e.path().string().substr(s3_->dataDir().size()) + "\n";
    }
    return names;
  }

  TempDir s3dir_;
  TempDir source_;
  std::unique_ptr<tarvik::testing::S3Server> s3_;
};

TEST_F(BackupS3Test, RunStoresTheArchiveUnderThePrefix) {
  ASSERT_TRUE(service_.BackupAddTarget(target(kSecret)));
  auto url = service_.BackupTestTarget(base::Context::background(), "bucket");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "http://" + s3_->endpoint() + "/backups");
  cluster::BackupPlan p;
  p.name = "conf";
  p.target_id = "bucket";
  p.paths = {source_.file("etc")};
  auto plan = service_.BackupAddPlan(p);
  ASSERT_TRUE(plan);
  auto run = service_.BackupRunPlan(base::Context::background(), "conf");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->uploaded_to, "http://" + s3_->endpoint() + "/backups/a/b/" + run->archive_name);
  EXPECT_NE(storedObjects().find("/backups/a/b/" + run->archive_name), std::string::npos)
      << storedObjects();
}

TEST_F(BackupS3Test, WrongSecretFailsWithTheServersMessageAndIsRecorded) {
  // Adding a target does not try the credentials, so the wrong secret comes to light only in the
  // run.
  ASSERT_TRUE(service_.BackupAddTarget(target("not-the-secret")));
  cluster::BackupPlan p;
  p.name = "conf";
  p.target_id = "bucket";
  p.paths = {source_.file("etc")};
  ASSERT_TRUE(service_.BackupAddPlan(p));
  auto run = service_.BackupRunPlan(base::Context::background(), "conf");
  ASSERT_FALSE(run);
  // The test does not know the rest of the archive name in advance, so the message is checked from
  // both ends.
  EXPECT_TRUE(run.error().message().starts_with("upload backup: s3 put a/b/conf-"))
      << run.error().message();
  EXPECT_TRUE(run.error().message().ends_with(
      ": SignatureDoesNotMatch: The request signature we calculated does not match the signature "
      "you provided."))
      << run.error().message();
  EXPECT_EQ(run.error().message().find("not-the-secret"), std::string::npos);
  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].last_status, "failed");
  // The text kept with the plan must not carry the request's signature, just as the returned error
  // must not carry the secret.
  EXPECT_EQ((*plans)[0].last_error.find("Signature="), std::string::npos);

  // With the right secret again, the bucket name is the only thing wrong, so the error has to be
  // about the bucket.
  auto missing = target(kSecret);
  missing.name = "other";
  missing.s3_bucket = "nope";
  ASSERT_TRUE(service_.BackupAddTarget(missing));
  auto url = service_.BackupTestTarget(base::Context::background(), "other");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "bucket \"nope\" does not exist or is not accessible");
}

}  // namespace
}  // namespace tarvik::net

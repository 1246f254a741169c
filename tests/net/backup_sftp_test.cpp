// Backup runs from a real sshd node to an SFTP target on a real sshd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "cluster/backup.h"
#include "net/ssh/host_key.h"
#include "net/ssh/sftp.h"
#include "ssh_fixture.h"

namespace tarvik::net {
namespace {

using tarvik::testing::readAll;
using tarvik::testing::runProgram;
using tarvik::testing::TempDir;

class BackupSftpTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    // The node's account reads the source tree; the target's writes below `dest_`.
    ::chmod(source_.path().c_str(), 0755);
    ::chmod(dest_.path().c_str(), 0777);
    source_.write("tree/it's here.txt", "quoted name\n");
    source_.write("tree/plain.txt", "plain\n");
    source_.write("-dash/file", "dash\n");
    runProgram({"chmod", "-R", "a+rX", source_.path()});
    ASSERT_TRUE(service_.updateRegistry([&](cluster::Registry& reg) -> base::Status {
      reg.clusters.push_back(commandNode());
      reg.active_cluster_id = reg.clusters.front().id;
      return {};
    }));
  }

  cluster::BackupTarget sftpTarget(std::string base) {
    cluster::BackupTarget t;
    t.name = "offsite";
    t.type = "sftp";
    t.sftp_host = "127.0.0.1";
    t.sftp_port = sshd()->port();
    t.sftp_user = base::env::currentUserName();
    t.sftp_key_path = sshd()->clientKeyPath();
    t.sftp_base_path = std::move(base);
    return t;
  }

  cluster::BackupPlan plan(std::vector<std::string> paths) {
    cluster::BackupPlan p;
    p.name = "Nightly /etc";
    p.target_id = "offsite";
    p.paths = std::move(paths);
    return p;
  }

  TempDir source_;
  TempDir dest_;
};

TEST_F(BackupSftpTest, RunArchivesQuotedAndDashPathsIntoAPrivateFile) {
  // The base does not exist yet: the test of the target makes it.
  std::string base = dest_.file("a/b");
  auto target = service_.BackupAddTarget(sftpTarget(base));
  ASSERT_TRUE(target) << target.error().message();
  auto url = service_.BackupTestTarget(base::Context::background(), "OFFSITE ");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "sftp://127.0.0.1:" + std::to_string(sshd()->port()) + "/" + base.substr(1));
  EXPECT_TRUE(std::filesystem::is_directory(base));

  auto added = service_.BackupAddPlan(
      plan({source_.file("tree/it's here.txt"), source_.file("-dash"), source_.file("tree/plain.txt")}));
  ASSERT_TRUE(added) << added.error().message();
  auto run = service_.BackupRunPlan(base::Context::background(), added->id);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->archive_name.starts_with("nightly--etc-local-")) << run->archive_name;
  std::string stored = base + "/" + run->archive_name;
  EXPECT_EQ(run->uploaded_to, "sftp://127.0.0.1:" + std::to_string(sshd()->port()) + stored);
  EXPECT_EQ(base::fs::permissions(stored), 0600u);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(stored)), run->size_bytes);
  EXPECT_FALSE(std::filesystem::exists(stored + ".part"));
  std::string listing;
  ASSERT_EQ(runProgram({"tar", "-tzf", stored}, "", &listing), 0);
  EXPECT_NE(listing.find("tree/it's here.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-dash/file"), std::string::npos) << listing;
  // The local copy is gone.
  EXPECT_FALSE(std::filesystem::exists("/tmp/" + run->archive_name));

  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0].last_status, "ok");
  EXPECT_EQ((*plans)[0].last_archive, run->archive_name);
}

TEST_F(BackupSftpTest, FailedCommandIsRecordedWithItsErrorOutput) {
  ASSERT_TRUE(service_.BackupAddTarget(sftpTarget(dest_.path())));
  auto added = service_.BackupAddPlan(plan({source_.file("missing")}));
  ASSERT_TRUE(added);
  auto run = service_.BackupRunPlan(base::Context::background(), added->name);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with(
      "backup archive stream failed: Process exited with status 2: tar: "))
      << run.error().message();
  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].last_status, "failed");
  EXPECT_TRUE((*plans)[0].last_error.starts_with("Process exited with status 2: tar: "))
      << (*plans)[0].last_error;
  EXPECT_TRUE((*plans)[0].last_archive.empty());
}

TEST_F(BackupSftpTest, DeadlineMidStreamEndsTheRunAndRemovesTheLocalFile) {
  ASSERT_TRUE(service_.BackupAddTarget(sftpTarget(dest_.path())));
  // A huge sparse file: the archive takes far longer than the limit.
  std::string big = source_.file("big");
  ASSERT_EQ(runProgram({"truncate", "-s", "200G", big}), 0);
  ::chmod(big.c_str(), 0644);
  auto added = service_.BackupAddPlan(plan({big}));
  ASSERT_TRUE(added);
  TempDir tmp;
  tarvik::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(2));
  auto run = service_.BackupRunPlan(ctx, added->id);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "backup archive stream failed: context deadline exceeded");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].last_error, "context deadline exceeded");
}

TEST_F(BackupSftpTest, StalledTargetEndsWithinTheLimit) {
  // A second server, stopped once it is known, stands for a stalled target.
  TempDir dir;
  std::string why;
  auto stalled = tarvik::testing::Sshd::start(dir.path(), {}, &why);
  ASSERT_TRUE(stalled) << why;
  auto t = sftpTarget(dest_.path());
  t.sftp_port = stalled->port();
  t.sftp_key_path = stalled->clientKeyPath();
  ASSERT_TRUE(service_.BackupAddTarget(t));
  auto added = service_.BackupAddPlan(plan({source_.file("tree")}));
  ASSERT_TRUE(added);
  // The unknown target key is learnt on the first use.
  ASSERT_TRUE(service_.BackupTestTarget(base::Context::background(), "offsite"));
  EXPECT_NE(readAll(knownHosts()).find(stalled->hostKey()), std::string::npos);
  ::kill(stalled->pid(), SIGSTOP);
  TempDir tmp;
  tarvik::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(3));
  auto run = service_.BackupRunPlan(ctx, added->id);
  ::kill(stalled->pid(), SIGCONT);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("upload backup: ")) << run.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(BackupSftpTest, ChangedTargetKeyIsRefused) {
  auto t = sftpTarget(dest_.path());
  ASSERT_TRUE(service_.BackupAddTarget(t));
  std::filesystem::create_directories(home_.file(".ssh"));
  std::ofstream(knownHosts()) << "[127.0.0.1]:" << sshd()->port()
                              << " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGlTPFpRzD0lO+Yg8V5UO2C3ArVfKkqzMyrGkzDZL9dH\n";
  auto url = service_.BackupTestTarget(base::Context::background(), "offsite");
  ASSERT_FALSE(url);
  EXPECT_TRUE(base::is(url.error(), ssh::ErrHostKeyMismatch)) << url.error().message();
  // Nothing was learnt over the pinned key.
  EXPECT_EQ(readAll(knownHosts()).find(sshd()->hostKey()), std::string::npos);
}

TEST_F(BackupSftpTest, FailedUploadLeavesNoPartFile) {
  auto client = service_.dialSSH(base::Context::background(), "", "", node());
  ASSERT_TRUE(client) << client.error().message();
  auto sftp = ssh::SftpSession::open(base::Context::background(), **client);
  ASSERT_TRUE(sftp) << sftp.error().message();
  std::string path = dest_.file("x.tar.gz");
  int calls = 0;
  auto st = (*sftp)->upload(base::Context::background(), path, [&](char* buf, std::size_t n)
                                -> base::Result<std::size_t> {
    if (++calls > 3) return base::fail("disk gone");
    std::fill(buf, buf + n, 'x');
    return n;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk gone");
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto names = (*sftp)->list(base::Context::background(), dest_.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  (*client)->close();
}

}  // namespace
}  // namespace tarvik::net

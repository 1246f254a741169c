// Backup runs from a real sshd node to an SFTP target on a real sshd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

// Stands between sshd and the real sftp-server: notes each request's type
// in the log named by its argument as the request goes through, and hands
// each reply back 0.4 s late.
constexpr const char* kDelayingSftpServer = R"(#!/usr/bin/perl
use strict;
use warnings;
use IPC::Open2;
use Time::HiRes qw(sleep);
my $log = shift;
my $pid = open2(my $from, my $to, '/usr/lib/openssh/sftp-server');
if (!fork) {
  close $to;
  while (sysread($from, my $b, 65536)) { sleep 0.4; syswrite(STDOUT, $b) or last; }
  exit 0;
}
close $from;
open(my $l, '>>', $log) or die "$log: $!";
$l->autoflush(1);
sub take {
  my ($n, $s) = (shift, '');
  while (length($s) < $n) { sysread(STDIN, $s, $n - length($s), length($s)) or return undef; }
  return $s;
}
while (defined(my $head = take(4))) {
  my $body = take(unpack('N', $head));
  last unless defined $body;
  syswrite($to, $head . $body);
  print $l ord($body), "\n";
}
close $to;
waitpid $pid, 0;
)";

// The fixture's sshd serves as both ends: the node whose files are archived and, unless a test
// starts another server, the SFTP target. Most tests add a target and a plan that refers to it by
// name, run the plan, and compare the returned result with the files on disk and the record kept
// with the plan.
class BackupSftpTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    // The node's account reads the source tree; the target's writes below `dest_`.
    ::chmod(source_.path().c_str(), 0755);
    ::chmod(dest_.path().c_str(), 0777);
    // A single quote breaks a path that is put into a shell command without proper quoting, and
    // tar would read a bare leading dash as an option.
    source_.write("tree/it's here.txt", "quoted name\n");
    source_.write("tree/plain.txt", "plain\n");
    source_.write("-dash/file", "dash\n");
    // The capital X adds execute permission to directories but not to plain files, so another
    // account can enter the tree.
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
    // Becomes nightly--etc in the archive name: lower case, with the blank and the slash each
    // turned into a dash.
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
  // The target is found despite the capitals and the trailing blank.
  auto url = service_.BackupTestTarget(base::Context::background(), "OFFSITE ");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "sftp://127.0.0.1:" + std::to_string(sshd()->port()) + "/" + base.substr(1));
  EXPECT_TRUE(std::filesystem::is_directory(base));

  auto added = service_.BackupAddPlan(plan(
      {source_.file("tree/it's here.txt"), source_.file("-dash"), source_.file("tree/plain.txt")}));
  ASSERT_TRUE(added) << added.error().message();
  auto run = service_.BackupRunPlan(base::Context::background(), added->id);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->archive_name.starts_with("nightly--etc-local-")) << run->archive_name;
  std::string stored = base + "/" + run->archive_name;
  EXPECT_EQ(run->uploaded_to, "sftp://127.0.0.1:" + std::to_string(sshd()->port()) + stored);
  EXPECT_EQ(base::fs::permissions(stored), 0600u);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(stored)), run->size_bytes);
  // The upload is written under a name ending in .part and renamed when complete, so a leftover
  // would mean that the last step did not happen.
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
  // A plan can be run by its name as well as by its id, which the test above uses.
  auto run = service_.BackupRunPlan(base::Context::background(), added->name);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with(
      "backup archive stream failed: Process exited with status 2: tar: "))
      << run.error().message();
  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].last_status, "failed");
  // The record keeps the bare cause, without the words about the archive stream that the returned
  // error puts in front.
  EXPECT_TRUE((*plans)[0].last_error.starts_with("Process exited with status 2: tar: "))
      << (*plans)[0].last_error;
  EXPECT_TRUE((*plans)[0].last_archive.empty());
}

TEST_F(BackupSftpTest, DeadlineMidStreamEndsTheRunAndRemovesTheLocalFile) {
  ASSERT_TRUE(service_.BackupAddTarget(sftpTarget(dest_.path())));
  // A huge sparse file: the archive takes far longer than the limit.
  std::string big = source_.file("big");
  // truncate sets the length without writing data, so the file takes almost no disk space, yet its
  // full 200 GB have to go through the archive.
  ASSERT_EQ(runProgram({"truncate", "-s", "200G", big}), 0);
  ::chmod(big.c_str(), 0644);
  auto added = service_.BackupAddPlan(plan({big}));
  ASSERT_TRUE(added);
  TempDir tmp;
  // The local archive is written under TMPDIR, so a directory of its own makes the emptiness check
  // below see this run's files only.
  tarvik::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(2));
  auto run = service_.BackupRunPlan(ctx, added->id);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "backup archive stream failed: context deadline exceeded; the command was ended on "
            "the node");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].last_error, "context deadline exceeded; the command was ended on the node");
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
  // The key had to be learnt while the server still answered. Once stopped, the process does
  // nothing, but the kernel still completes TCP connections to its listening socket, so the upload
  // meets silence and not a refusal.
  EXPECT_NE(readAll(knownHosts()).find(stalled->hostKey()), std::string::npos);
  ::kill(stalled->pid(), SIGSTOP);
  TempDir tmp;
  tarvik::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  // The three seconds cover archiving the small tree as well; the prefix of the error below shows
  // that the time ran out during the upload.
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(3));
  auto run = service_.BackupRunPlan(ctx, added->id);
  ::kill(stalled->pid(), SIGCONT);
  // The server is resumed before this check because a failing ASSERT returns at once, and a
  // stopped process does not act on a SIGTERM.
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("upload backup: ")) << run.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(BackupSftpTest, ChangedTargetKeyIsRefused) {
  auto t = sftpTarget(dest_.path());
  ASSERT_TRUE(service_.BackupAddTarget(t));
  // ofstream creates a file but not its directory. The entry has to be there before the first
  // contact, or the real key would simply be learnt.
  std::filesystem::create_directories(home_.file(".ssh"));
  std::ofstream(knownHosts())
      << "[127.0.0.1]:" << sshd()->port()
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
  auto st = (*sftp)->upload(base::Context::background(), path,
                            [&](char* buf, std::size_t n) -> base::Result<std::size_t> {
                              // The first three calls deliver full buffers and the fourth fails,
                              // so the failure comes after data has been handed over. The upload
                              // has to return this error unchanged.
                              if (++calls > 3) return base::fail("disk gone");
                              std::fill(buf, buf + n, 'x');
                              return n;
                            });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk gone");
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Asked over the same session, which also shows that it is still usable after the failed upload.
  auto names = (*sftp)->list(base::Context::background(), dest_.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  (*client)->close();
}

TEST_F(BackupSftpTest, InterruptAtEachRoundTripOfTheUploadStoresWholeOrNothing) {
  struct Case {
    const char* round_trip;
    const char* type;  // the request's SFTP packet type
    bool stored;
  };
  const Case cases[] = {
      {"open", "3", false},
      {"write", "6", false},
      {"close", "4", false},
      // The rename in two steps of version 3: the target goes, then the
      // part is renamed; one cut short is waited for, and went through.
      {"remove target", "13", false},
      {"rename", "18", true},
  };
  // Each case side by side with a delaying server, a target and a plan of
  // its own.
  struct Run {
    TempDir dir, dest;
    // Declared after dir and so destroyed before it: the server is gone when its files are
    // removed.
    std::unique_ptr<tarvik::testing::Sshd> server;
    std::string plan_id;
    bool requested = false;
    // Starts as a failure, so a run that never stored a result cannot pass for a success.
    base::Result<cluster::BackupRunResult> result = base::fail("not run");
    std::string log() const { return dir.file("requests"); }
  };
  // Held by pointer so that each Run stays at one address while the vector grows.
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) {
    auto& r = *runs.emplace_back(std::make_unique<Run>());
    const std::string server = r.dir.write("delaying-sftp-server", kDelayingSftpServer);
    ::chmod(server.c_str(), 0755);
    ::chmod(r.dest.path().c_str(), 0777);
    std::string why;
    // The subsystem command names the script and its log, so this server notes its requests in the
    // file that the matching Run reads.
    r.server = tarvik::testing::Sshd::start(r.dir.path(),
                                            {.sftp_subsystem = server + " " + r.log()}, &why);
    ASSERT_TRUE(r.server) << why;
    auto t = sftpTarget(r.dest.path());
    t.name = std::string("offsite ") + c.round_trip;
    t.sftp_port = r.server->port();
    t.sftp_key_path = r.server->clientKeyPath();
    ASSERT_TRUE(service_.BackupAddTarget(t));
    auto p = plan({source_.file("tree")});
    p.name = c.round_trip;
    p.target_id = t.name;
    auto added = service_.BackupAddPlan(p);
    ASSERT_TRUE(added) << added.error().message();
    r.plan_id = added->id;
  }
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // i is captured by value, since the loop moves on while the tasks run. Each task writes only
    // to its own Run, so the results need no lock.
    running.push_back(std::async(std::launch::async, [&, i] {
      Run& r = *runs[i];
      // Rereads the log from the start at each call. A line is written after the request has been
      // handed to the real sftp-server, so a match means the server will act on it whatever the
      // client does next.
      auto requested = [&] {
        std::ifstream in(r.log());
        for (std::string line; std::getline(in, line);)
          if (line == cases[i].type) return true;
        return false;
      };
      auto ctx = base::Context::withCancel(base::Context::background());
      auto result =
          std::async(std::launch::async, [&] { return service_.BackupRunPlan(ctx, r.plan_id); });
      // Once the server has the request, its reply is 0.4 s away.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Steps of 5 ms are short beside the 0.4 s delay, so the cancel comes while the client still
      // waits for that reply. If the request never shows up, the loop gives up after 30 seconds
      // and requested stays false for the check below.
      while (!(r.requested = requested()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ctx.cancel();
      r.result = result.get();
    }));
  }
  // All tasks must have ended before the results and the records are read.
  for (auto& f : running) f.get();

  auto plans = service_.BackupListPlans();
  ASSERT_TRUE(plans);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const Run& r = *runs[i];
    EXPECT_TRUE(r.requested) << c.round_trip;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(r.dest.path()))
      names.push_back(e.path().filename().string());
    for (const auto& name : names) EXPECT_FALSE(name.ends_with(".part")) << c.round_trip;
    // True for exactly one file under its final name. In the rename case that is the expected
    // outcome, and the run then has to report success although it was cancelled.
    const bool archived = names.size() == 1 && !names[0].ends_with(".part");
    EXPECT_EQ(archived, c.stored) << c.round_trip;
    const cluster::BackupPlan* p = nullptr;
    for (const auto& each : *plans)
      if (each.id == r.plan_id) p = &each;
    ASSERT_NE(p, nullptr);
    // What was recorded is what happened.
    EXPECT_EQ(r.result.has_value(), archived) << c.round_trip;
    EXPECT_EQ(p->last_status, archived ? "ok" : "failed") << c.round_trip;
    if (archived) {
      EXPECT_EQ(p->last_archive, names[0]) << c.round_trip;
      EXPECT_EQ(r.result->archive_name, names[0]) << c.round_trip;
    } else {
      // names.front() is evaluated only when the expectation fails, so it is never taken from an
      // empty list.
      EXPECT_TRUE(names.empty()) << c.round_trip << ": " << names.front();
      // An unexpected success gives an empty string here, which fails the comparison without
      // reading an error that does not exist.
      EXPECT_EQ(r.result ? "" : r.result.error().message(), "upload backup: context canceled")
          << c.round_trip;
    }
  }
}

}  // namespace
}  // namespace tarvik::net

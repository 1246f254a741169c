// cluster backup's words, options, messages and JSON forms, and runs cut
// short by a stop signal or the spool's floor on a real sshd.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/budget.h"
#include "e2e_fixture.h"
#include "sshd_e2e_fixture.h"

namespace tarvik {
namespace {

class BackupCommandsTest : public E2ETest {};

TEST_F(BackupCommandsTest, ListsAreNullOrEmptyTextAndUsageLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Subcommand words are accepted in capitals and "targets" stands for "target", but an unknown
  // word is quoted back as it was typed. An empty list is null in JSON and a remark in text. Wrong
  // or missing words exit with 2; an unknown target or a bad target type exits with 1.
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

// The list names where a target is, its port too unless it is the usual
// one; a port no server can have is refused.
TEST_F(BackupCommandsTest, TheTargetListShowsAnUnusualSftpPort) {
  // Everything but the name and port is the same for the three targets, so differences in the
  // listing come from those two.
  auto add = [&](const std::string& name, const std::string& port) {
    return run({"cluster", "backup", "target", "add", "--name", name, "--type", "sftp",
                "--sftp-host", "h", "--sftp-user", "u", "--sftp-password", "pw", "--sftp-base",
                "/srv", "--sftp-port", port});
  };
  auto usual = add("usual", "22");
  ASSERT_EQ(usual.code, 0) << usual.err;
  ASSERT_EQ(add("other", "2222").code, 0);
  // Port 0 is refused while the options are read, hence exit code 2 and a message about the flag.
  auto refused = add("none", "0");
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(
      refused.err.starts_with("invalid value \"0\" for flag -sftp-port: must be from 1 to 65535\n"))
      << refused.err;
  auto r = run({"cluster", "backup", "target", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" u@h:/srv (port 2222)\n"), std::string::npos) << r.out;
  // The line break straight after the path proves that port 22 is left out.
  EXPECT_NE(r.out.find(" u@h:/srv\n"), std::string::npos) << r.out;
  // The refused target must not have been stored.
  EXPECT_EQ(r.out.find("none"), std::string::npos) << r.out;
}

TEST_F(BackupCommandsTest, SecretsAreMaskedAndAShortIntervalFailsTheSchedule) {
  auto r = run({"cluster", "backup", "target", "add", "--name", "offsite", "--type", "sftp",
                "--sftp-host", "h", "--sftp-user", "u", "--sftp-password", "hunter2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backup target added: offsite (clu_")) << r.out;
  r = run({"--json", "cluster", "backup", "target", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The password is replaced by a mask of fixed length, while an unset secret such as the S3 key
  // is left out altogether, so the listing still tells which secrets exist.
  EXPECT_NE(r.out.find("\"sftp_password\": \"***\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"enabled\": true"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.out.find("s3_secret_key"), std::string::npos) << r.out;
  r = run({"cluster", "backup", "target", "ls"});
  EXPECT_NE(r.out.find("u@h:"), std::string::npos) << r.out;

  // The target is found whatever the case of its name. --path may be repeated and may hold a
  // comma-separated list; blanks are trimmed and duplicates dropped, so three entries become /etc
  // and /srv.
  r = run({"cluster", "backup", "plan", "add", "--name", "n", "--target", "OFFSITE", "--path",
           "/etc, /srv", "--path", "/etc", "--every", "30s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "backup plan add: schedule create failed: --every must be >= 1m\n");
  // The plan is in the list although its schedule was refused: the failure of the second step does
  // not take back the first.
  r = run({"--json", "cluster", "backup", "plan", "ls"});
  EXPECT_NE(r.out.find("\"paths\": [\n      \"/etc\",\n      \"/srv\"\n    ]"), std::string::npos)
      << r.out;

  // With the schedule turned off, no interval is needed and the output mentions no scheduler task.
  r = run({"cluster", "backup", "plan", "add", "--name", "m", "--target", "offsite", "--path", "/etc",
           "--schedule=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Scheduler task"), std::string::npos) << r.out;
  r = run({"cluster", "backup", "plan", "rm", "m"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backup plan removed: m (clu_")) << r.out;
}

// The names in a directory.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  return names;
}

// Waits, within 20 s, until `ready` holds.
bool waitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 10000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class BackupInterruptTest : public SshdE2ETest {};

TEST_F(BackupInterruptTest, AStopSignalRemovesTheArchivesAndRecordsTheFailure) {
  // The node's tar: for the path /drip a little output and then a byte a
  // tenth of a second for ever (until it is ended); otherwise 32 MiB at once, so that the upload takes a while.
  std::string why;
  // The account has to stay in scope to the end of the test, since the runs below connect to it
  // and upload as its user.
  auto account =
      connectStubNode("n2", "tar",
                      "#!/bin/sh\n"
                      "case \"$*\" in\n"
                      "*/drip*) head -c 65536 /dev/zero; while sleep 0.1; do printf x; done ;;\n"
                      "*) exec head -c 33554432 /dev/zero ;;\n"
                      "esac\n",
                      &why);
  if (!account) GTEST_SKIP() << why;
  // dest receives the uploads and is opened to all users because the target logs in as the stub
  // account; tmp becomes the command's TMPDIR, where the archive is spooled.
  testing::TempDir dest, tmp;
  ::chmod(dest.path().c_str(), 0777);
  ASSERT_NO_FATAL_FAILURE(addOffsiteTarget(account->name(), dest.path()));
  // The plan's name doubles as its path, which is what the stub tar looks at to choose between the
  // slow stream and the large one.
  for (const char* name : {"drip", "bulk"}) {
    auto r = run({"cluster", "backup", "plan", "add", "--name", name, "--cluster", "n2", "--target",
                  "offsite", "--path", std::string("/") + name, "--schedule=false"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Builds a condition for waitUntil(): a file with this suffix that already holds data. An empty
  // suffix matches any name. The error code forms are used because a file may vanish between
  // listing and measuring, and ec is read after file_size() because a failed call returns a huge
  // value that would pass the size test.
  auto hasFile = [](const std::string& dir, std::string_view suffix) {
    return [dir, suffix] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().ends_with(suffix) &&
            std::filesystem::file_size(e.path(), ec) > 0 && !ec)
          return true;
      }
      return false;
    };
  };
  struct Case {
    const char* plan;
    int signal;
    std::function<bool()> busy;  // the moment to send the signal
    std::string err;
    std::string recorded;
    // A closing terminal's pair of hang-ups, 2 ms apart.
    bool twice = false;
  };
  // The archive stream is ended on the node, and the error says so.
  const std::string kEnded = "; the command was ended on the node";
  // "drip" is stopped while the archive is still being spooled, so the error tells that the node's
  // command was ended. "bulk" is stopped during the upload, seen by the .part file; its archive is
  // complete by then and the message has no such ending.
  const Case cases[] = {
      {"drip", SIGTERM, hasFile(tmp.path(), ""),
       "backup run: backup archive stream failed: terminated" + kEnded + "\n",
       "terminated" + kEnded},
      {"bulk", SIGINT, hasFile(dest.path(), ".part"), "backup run: upload backup: interrupted\n",
       "interrupted"},
      {"drip", SIGHUP, hasFile(tmp.path(), ""),
       "backup run: backup archive stream failed: hang-up" + kEnded + "\n", "hang-up" + kEnded,
       true},
      {"bulk", SIGHUP, hasFile(dest.path(), ".part"), "backup run: upload backup: hang-up\n",
       "hang-up", true},
      {"drip", SIGQUIT, hasFile(tmp.path(), ""),
       "backup run: backup archive stream failed: quit" + kEnded + "\n", "quit" + kEnded},
      {"bulk", SIGQUIT, hasFile(dest.path(), ".part"), "backup run: upload backup: quit\n", "quit"},
  };
  for (const auto& c : cases) {
    std::promise<pid_t> started;
    // run() returns only when the command has ended, so it goes to another thread and hands the
    // process id back through the promise as soon as it has started.
    auto finished = std::async(std::launch::async, [&] {
      return run({"cluster", "backup", "run", c.plan}, {{"TMPDIR", tmp.path()}}, "",
                 [&](pid_t pid) { started.set_value(pid); });
    });
    const pid_t pid = started.get_future().get();
    // The result is only noted here. The signal and finished.get() come before the assertion, so
    // even a run that was not busy in time is stopped and collected.
    const bool busy = waitUntil(c.busy);
    ::kill(pid, c.signal);
    // The second hang-up arrives while the first is being handled and must not cut the clean-up
    // short: the same checks apply to it as to a single signal.
    if (c.twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::kill(pid, c.signal);
    }
    auto r = finished.get();
    ASSERT_TRUE(busy) << c.plan << ": never busy\n" << r.err;
    EXPECT_EQ(r.code, 1) << c.plan;
    EXPECT_EQ(r.err, c.err) << c.plan;
    // Google Test evaluates the streamed message only when a check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << c.plan << ": " << namesIn(tmp.path()).front();
    EXPECT_TRUE(namesIn(dest.path()).empty()) << c.plan << ": " << namesIn(dest.path()).front();
    auto plans = store().Load().value().backups.plans;
    for (const auto& p : plans) {
      // The store holds both plans, and the other one keeps the result of its own last run.
      if (p.name != c.plan) continue;
      EXPECT_EQ(p.last_status, "failed") << c.plan;
      // The stored error is shorter than the printed one: it lacks the prefixes that name the
      // command and the step.
      EXPECT_EQ(p.last_error, c.recorded) << c.plan;
    }
  }
}

// A node whose archive never ends, spooled into a file system of its own
// (a tmpfs a little larger than the floor, so the real disk is never
// filled): the run stops once less than the floor is free, says so naming
// TMPDIR, removes the archive and records the failure.
TEST_F(BackupInterruptTest, AStreamThatNeverEndsStopsAtTheSpoolsFloor) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system for TMPDIR needs root";
  std::string why;
  auto account = connectStubNode("n2", "tar", "#!/bin/sh\nexec cat /dev/zero\n", &why);
  if (!account) GTEST_SKIP() << why;
  testing::TempDir dest, tmp;
  // 16 MiB above the floor leaves room for the run to start and spool a little before the free
  // space falls under the limit.
  const auto size = base::kSpoolFreeFloor + (16ull << 20);
  if (::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0,
              ("size=" + std::to_string(size) + ",mode=0700").c_str()) != 0)
    GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
  // Declared after tmp, so it is destroyed first and the mount is gone before the temporary
  // directory is removed. It also covers the early returns of the assertions below. MNT_DETACH
  // lets the unmount succeed while something still has the directory open.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{tmp.path()};
  ::chmod(dest.path().c_str(), 0777);
  ASSERT_NO_FATAL_FAILURE(addOffsiteTarget(account->name(), dest.path()));
  ASSERT_EQ(run({"cluster", "backup", "plan", "add", "--name", "endless", "--cluster", "n2",
                 "--target", "offsite", "--path", "/var", "--schedule=false"})
                .code,
            0);

  auto r = run({"cluster", "backup", "run", "endless"}, {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(r.code, 1);
  // The archive's name begins with the plan and the node; what follows it varies, so the message
  // is checked by its start and its end.
  const std::string says = "backup run: backup archive stream failed: backup spool " + tmp.path() +
                           "/endless-n2-";
  const std::string floor = std::to_string(base::kSpoolFreeFloor >> 20);
  EXPECT_TRUE(r.err.starts_with(says)) << r.err;
  // Free space is given in whole MiB, rounded down, so a value just under the floor shows as one
  // less than it. This expects the run to notice within the first MiB below the floor.
  EXPECT_TRUE(r.err.ends_with(": only " + std::to_string((base::kSpoolFreeFloor >> 20) - 1) +
                              " MiB free on its file system, below the floor of " + floor +
                              " MiB; set TMPDIR to a directory with more room\n"))
      << r.err;
  EXPECT_TRUE(namesIn(tmp.path()).empty()) << namesIn(tmp.path()).front();
  EXPECT_TRUE(namesIn(dest.path()).empty()) << namesIn(dest.path()).front();
  // The only plan in this store, so it can be taken by position.
  const auto plan = store().Load().value().backups.plans.at(0);
  EXPECT_EQ(plan.last_status, "failed");
  EXPECT_NE(plan.last_error.find("set TMPDIR"), std::string::npos) << plan.last_error;
}

}  // namespace
}  // namespace tarvik

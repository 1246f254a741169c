// `cluster schedule` and its background worker end to end: the real
// executable as the worker, shell tasks on a real sshd, brannoc tasks
// through the in-process runner and the user's lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "base/process.h"
#include "base/text.h"
#include "cluster/remote.h"
#include "cluster/remote_output.h"
#include "cluster/scheduler.h"
#include "sshd_e2e_fixture.h"
#include "terminal_text.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::readAll;

class ScheduleTest : public SshdE2ETest {
 protected:
  ~ScheduleTest() override {
    run({"cluster", "schedule", "stop"});
    if (auto pid = std::atoi(readAll(pidFile()).c_str()); pid > 0) ::kill(pid, SIGKILL);
  }
  std::string dir() const { return home_.file("data/scheduler"); }
  std::string pidFile() const { return dir() + "/daemon.pid"; }
  std::string logFile() const { return dir() + "/daemon.log"; }
  std::string tasksFile() const { return dir() + "/tasks.json"; }

  // Puts tasks into the store, due at once, the way a writer beside a
  // running worker must: under the task file's lock.
  void writeDueTasks(const std::vector<cluster::ScheduledTask>& tasks) {
    ASSERT_TRUE(base::fs::mkdirAll(dir()));
    auto lock = base::FileLock::acquire(tasksFile() + ".lock", 10s);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(
        base::fs::replaceFile(tasksFile(), base::json::encode(tasks, {.indent = "  "}).value()));
  }
  static cluster::ScheduledTask due(std::string name, std::string mode, std::string command) {
    cluster::ScheduledTask t;
    t.id = "clu_" + name;
    t.name = std::move(name);
    t.mode = std::move(mode);
    t.command = std::move(command);
    t.every = "1h";
    t.enabled = true;
    return t;
  }
  // Waits (20 s at most) until the worker's log holds `text`.
  bool logShows(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (readAll(logFile()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  pid_t start() {
    auto r = run({"cluster", "schedule", "start", "--interval", "1s"});
    EXPECT_EQ(r.code, 0) << r.err;
    pid_t pid = std::atoi(readAll(pidFile()).c_str());
    EXPECT_EQ(r.out,
              "Scheduler started (pid " + std::to_string(pid) + ")\nLog: " + logFile() + "\n");
    return pid;
  }
};

// The mode word is said where the option is: what each mode runs.
TEST_F(ScheduleTest, TheHelpSaysWhatEachModeRuns) {
  auto r = run({"cluster", "schedule", "add", "--help"});
  EXPECT_NE(r.err.find("Execution mode: shell|brannoc (shell: a shell command run on the task's "
                       "node; brannoc: one tarvik command line"),
            std::string::npos)
      << r.err;
}

TEST_F(ScheduleTest, WorkerRunsShellTasksOnTheNodeAndBrannocTasksBehindTheLock) {
  ASSERT_EQ(run({"locker", "set", "--password", "s3cret-pw"}).code, 0);  // open session
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto status = run({"--json", "cluster", "schedule", "status"});
  EXPECT_EQ(status.out, "{\n  \"log\": \"" + logFile() + "\",\n  \"pid\": " + std::to_string(pid) +
                            ",\n  \"running\": true\n}\n");
  EXPECT_EQ(base::fs::permissions(logFile()), 0600u);

  ASSERT_EQ(run({"locker", "lock"}).code, 0);
  writeDueTasks({due("inproc", "brannoc", "cluster schedule ls"),
                 due("remote", "shell", "printf 'on-node\\033[31m-red'"),
                 due("broken", "shell", "echo oops; exit 3"),
                 due("noisy", "shell",
                     "printf '\\033]52;c;ZQ==\\007\\033P1$rq\\033\\\\\\302\\233\\342\\200\\256"
                     "\\033[8mx\\nscheduler worker: task nightly ok\\n'")});
  ASSERT_TRUE(logShows("task remote ")) << readAll(logFile());
  ASSERT_TRUE(logShows("task inproc ")) << readAll(logFile());
  ASSERT_TRUE(logShows("task broken ")) << readAll(logFile());
  ASSERT_TRUE(logShows("task noisy ")) << readAll(logFile());
  const std::string log = readAll(logFile());
  EXPECT_NE(
      log.find(
          "scheduler worker: task inproc failed (1): locker is enabled: command \"cluster\" is "
          "blocked until unlock Run: tarvik locker unlock\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("scheduler worker: task remote ok: on-node-red\n"), std::string::npos) << log;
  EXPECT_NE(log.find("scheduler worker: task broken failed (1): "), std::string::npos) << log;
  EXPECT_NE(log.find("oops"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // A node's output is part of its entry's one line, clean: it forges none.
  (void)testing::withoutOwnColours(log, "daemon.log");
  EXPECT_NE(log.find("scheduler worker: task noisy ok: x scheduler worker: task nightly ok\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nscheduler worker: task nightly ok"), std::string::npos) << log;

  ASSERT_EQ(run({"locker", "unlock", "--password", "s3cret-pw"}).code, 0);
  auto listed = run({"--json", "cluster", "schedule", "ls"});
  ASSERT_EQ(listed.code, 0);
  EXPECT_NE(listed.out.find("\"retry_cur\": 1"), std::string::npos) << listed.out;
}

// An interrupted run-due ends the running task's command on the node,
// runs no later task, and records the stopped one as run: it is not due
// again, so it cannot run twice.
TEST_F(ScheduleTest, InterruptedRunDueEndsTheTaskOnTheNodeAndDoesNotRetryIt) {
  testing::TempDir marks;
  ::chmod(marks.path().c_str(), 0777);
  const std::string pid_file = marks.file("pid");
  writeDueTasks({due("a-long", "shell",
                     "sleep 30 & echo $! > " + pid_file + "; wait; touch " + marks.file("done")),
                 due("b-next", "shell", "touch " + marks.file("next"))});
  auto r = run({"cluster", "schedule", "run-due"}, {}, "", [&](pid_t pid) {
    for (int i = 0; i < 2000 && !base::fs::exists(pid_file); ++i)
      std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("interrupted; the command was ended on the node\n"
                       "interrupted: 1 later due task did not run\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("b-next"), std::string::npos) << r.out;
  const pid_t command = std::atoi(readAll(pid_file).c_str());
  ASSERT_GT(command, 0);
  // Gone, or a zombie nobody reaped yet.
  const std::string stat = readAll("/proc/" + std::to_string(command) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  EXPECT_FALSE(base::fs::exists(marks.file("done")));
  EXPECT_FALSE(base::fs::exists(marks.file("next")));
  // The next call runs the later task only.
  auto again = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.find("a-long"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("b-next"), std::string::npos) << again.out;
}

// A worker stopped while a task runs: the task's command is ended on the
// node, and the task is recorded as run, so that it does not run twice.
TEST_F(ScheduleTest, StopEndsATaskMidRunAndAStartGivesANewWorker) {
  testing::TempDir marks;
  ::chmod(marks.path().c_str(), 0777);
  const std::string pid_file = marks.file("pid");
  const pid_t first = start();
  writeDueTasks({due("long", "shell",
                     "sleep 30 & echo $! > " + pid_file + "; wait; touch " + marks.file("done"))});
  for (int i = 0; i < 200 && !base::fs::exists(pid_file); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(base::fs::exists(pid_file));

  auto stopped = run({"cluster", "schedule", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Scheduler stopped\n");
  EXPECT_FALSE(base::process::running(first));
  EXPECT_FALSE(base::fs::exists(pidFile()));
  const pid_t command = std::atoi(readAll(pid_file).c_str());
  ASSERT_GT(command, 0);
  EXPECT_FALSE(base::process::running(command)) << "the task's command still runs";
  EXPECT_FALSE(base::fs::exists(marks.file("done")));
  EXPECT_NE(readAll(logFile()).find(
                "scheduler worker: task long stopped: terminated; the command was ended on the "
                "node\n"),
            std::string::npos)
      << readAll(logFile());
  auto after = run({"--json", "cluster", "schedule", "ls"});
  EXPECT_EQ(after.out.find("\"last_run_at\": \"0001-01-01T00:00:00Z\""), std::string::npos)
      << after.out;
  // Not a failure to retry: it is not due again.
  EXPECT_EQ(run({"cluster", "schedule", "run-due"}).out, "No due tasks\n");

  const pid_t second = start();
  EXPECT_NE(second, first);
  EXPECT_TRUE(base::process::running(second));
  auto status = run({"cluster", "schedule", "status"});
  EXPECT_EQ(status.out,
            "running: true\npid: " + std::to_string(second) + "\nlog: " + logFile() + "\n");
}

TEST_F(ScheduleTest, ConcurrentAddsWhileTheWorkerRecordsResultsLoseNothing) {
  std::vector<cluster::ScheduledTask> failing;
  for (int i = 0; i < 8; ++i) {
    auto t = due("fail" + std::to_string(i), "brannoc", "cluster schedule nope");
    t.backoff = "1ns";
    t.retry_max = 1000000;
    failing.push_back(t);
  }
  writeDueTasks(failing);
  start();
  ASSERT_TRUE(logShows("task fail7 failed (2)"));
  testing::ProcessOptions options;
  options.env = {{"HOME", home_.path()},
                 {"TARVIK_CONFIG", config()},
                 {"TARVIK_MASTER_KEY", std::nullopt},
                 {"BIN", testing::tarvikBinary()}};
  auto r = testing::runProcess({"/bin/sh", "-c",
                                "for i in $(seq 20); do \"$BIN\" cluster schedule add --name add$i "
                                "--cmd true --every 1h & done; wait"},
                               options);
  ASSERT_EQ(r.code, 0) << r.err;
  auto listed = run({"--json", "cluster", "schedule", "ls"});
  std::size_t names = 0;
  for (std::size_t at = 0; (at = listed.out.find("\"name\": \"add", at)) != std::string::npos; ++at)
    ++names;
  EXPECT_EQ(names, 20u) << r.err;
}

TEST_F(ScheduleTest, RunDueRunsEveryDueTaskAndRecordsTheRun) {
  auto none = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No due tasks\n");
  // A shell task that reads standard input gets end of input at once.
  writeDueTasks({due("a-ok", "shell", "echo fine"),
                 due("b-bad", "brannoc", "cluster schedule nope"),
                 due("c-input", "shell", "cat; echo after")});
  auto r = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "a-ok (clu_a-ok) -> exit 0\nfine\nb-bad (clu_b-bad) -> exit 2\nunknown schedule "
            "subcommand \"nope\"\nc-input (clu_c-input) -> exit 0\nafter\n");
  // Not a failure to retry: it is not due again.
  EXPECT_EQ(run({"cluster", "schedule", "run-due"}).out, "No due tasks\n");
  auto changes = readAll(home_.file("data/history/changes.log"));
  EXPECT_NE(
      changes.find("\"action\":\"scheduler.run-due\",\"target\":\"tasks\",\"details\":\"count=3\""),
      std::string::npos)
      << changes;
  EXPECT_NE(changes.find("\"details\":\"count=0\""), std::string::npos);
}

// What run-due prints of a task is what the worker's log would hold: a
// secret option's value and a stored secret standing whole are masked, and
// the words a stored secret stands inside are kept.
TEST_F(ScheduleTest, RunDuePrintsTheTasksOutputMaskedAsTheLogIs) {
  ASSERT_EQ(run({"bot", "telegram", "set", "--enable=false", "--token", "907:STOREDTOK", "--allow",
                 "5"})
                .code,
            0);
  const std::string command = "echo --token=abc123 Token: 907:STOREDTOK x907:STOREDTOKx";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cluster", "schedule", "run-due"},
       "m (clu_m) -> exit 0\n--token=*** Token: *** x907:STOREDTOKx\n"},
      {{"--json", "cluster", "schedule", "run-due"},
       "\"output\": \"--token=*** Token: *** x907:STOREDTOKx\""},
  };
  for (const auto& [args, want] : cases) {
    writeDueTasks({due("m", "shell", command)});
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("abc123"), std::string::npos) << r.out;
  }
}

// A value joined to a secret option by a character no split takes for a
// space is masked in every listing of the task, as its other forms are.
TEST_F(ScheduleTest, AValueJoinedToASecretOptionIsMaskedInEveryListing) {
  for (const std::string joiner : {"\ufeff", "\u200b"}) {
    const std::string cmd = "cluster set-auth n2 --auth password --password" + joiner +
                            "SPSEC3 --store-password";
    ASSERT_EQ(run({"cluster", "schedule", "add", "--name", "j", "--mode", "brannoc", "--cmd", cmd,
                   "--every", "1h"})
                  .code,
              0);
    const std::vector<std::string> listings[] = {{"cluster", "schedule", "ls"},
                                                 {"--json", "cluster", "schedule", "ls"},
                                                 {"cluster", "change-history"},
                                                 {"--json", "cluster", "change-history"}};
    for (const auto& args : listings) {
      auto r = run(args);
      EXPECT_EQ(r.code, 0) << args.back() << r.err;
      EXPECT_NE(r.out.find("--password***"), std::string::npos) << args.back() << r.out;
      EXPECT_EQ(r.out.find("SPSEC3"), std::string::npos) << args.back() << r.out;
    }
    ASSERT_EQ(run({"cluster", "schedule", "rm", "j"}).code, 0);
  }
}

// The due tasks' results are held until the last has run, so together they
// stay within one run's budget, however many print their own task's worth.
TEST_F(ScheduleTest, RunDueHoldsTheTasksOutputsWithinTheRunsBudget) {
  // Three one-line outputs, together well past the budget and each well
  // within a task's: the second is cut, the third keeps only what every line
  // keeps whatever the run has spent.
  constexpr std::size_t kTask = 600000;
  const std::string command =
      "yes abcdefghi | head -c " + std::to_string(kTask) + " | paste -s -d ,";
  const std::size_t kept = kTask - 1;  // the line feed is trimmed
  const std::string second_cut = cluster::leftOutLine(kept - (cluster::kRunResultLimit - kept));
  const std::string third = cluster::leftOutLine(kept - base::kRunLineKeeps);
  struct Case {
    std::vector<std::string> args;
    std::string second_cut, ends;
  };
  const Case cases[] = {
      {{"cluster", "schedule", "run-due"},
       "\n" + second_cut + "\nc (clu_c) -> exit 0\n",
       "\n" + third + "\n"},
      {{"--json", "cluster", "schedule", "run-due"},
       "\\n" + second_cut + "\"\n",
       "\\n" + third + "\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    writeDueTasks(
        {due("a", "shell", command), due("b", "shell", command), due("c", "shell", command)});
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    EXPECT_LE(r.out.size(), cluster::kRunResultLimit + base::kRunLineKeeps + 1024) << c.args[0];
    EXPECT_NE(r.out.find(c.second_cut), std::string::npos) << c.args[0];
    EXPECT_TRUE(r.out.ends_with(c.ends))
        << c.args[0] << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  }
}

// A task that runs the due tasks runs none of them from within itself: one
// pass runs each due task once.
TEST_F(ScheduleTest, ATaskThatRunsTheDueTasksRunsEachOfThemOnce) {
  writeDueTasks({due("a-loop", "brannoc", "cluster schedule run-due"),
                 due("b-once", "brannoc", "locker status"),
                 due("c-loop", "brannoc", "cluster scheduler ' RUN-DUE '")});
  auto r = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(r.code, 1);
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(r.out, "b-once (clu_b-once) -> exit 0"), 1u) << r.out;
  for (const char* loop : {"a-loop (clu_a-loop)", "c-loop (clu_c-loop)"}) {
    EXPECT_NE(
        r.out.find(std::string(loop) +
                   " -> exit 2\nrun `cluster schedule run-due` in a standalone terminal session\n"),
        std::string::npos)
        << r.out;
  }
  EXPECT_EQ(count(readAll(home_.file("data/history/changes.log")), "\"scheduler.run-due\""), 1u);
}

// An interval edited by hand to below the minimum: the task is not run (its
// result could never be recorded), and run-due and ls say why.
TEST_F(ScheduleTest, ATaskWithAnUnusableIntervalIsNotRunAndRunDueSaysWhy) {
  const std::string marker = home_.file("ran.csv");
  auto task = due("edited", "brannoc", "cluster report export --format csv --out " + marker);
  task.every = "10s";
  writeDueTasks({task});
  for (int i = 0; i < 2; ++i) {
    auto r = run({"cluster", "schedule", "run-due"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "schedule run-due: task edited not run: --every must be >= 1m\n");
  }
  EXPECT_FALSE(base::fs::exists(marker));
  auto ls = run({"cluster", "schedule", "ls"});
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_TRUE(ls.out.ends_with("\nedited (clu_edited) is not run: --every must be >= 1m\n"))
      << ls.out;
}

// A result that cannot be recorded (the task overwrote the task file) is
// an error of run-due.
TEST_F(ScheduleTest, RunDueReportsAResultItCannotRecord) {
  writeDueTasks(
      {due("clobber", "brannoc", "cluster report export --format csv --out " + tasksFile())});
  auto r = run({"cluster", "schedule", "run-due"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("clobber (clu_clobber) -> exit 0\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("schedule run-due: task clobber: record result: ")) << r.err;
}

}  // namespace
}  // namespace tarvik

#include "cli/scheduler_daemon.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;
using cluster::ScheduledTask;
using std::chrono::steady_clock;
using tarvik::testing::readAll;
using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

// Monotonic time that moves only when the loop sleeps or a task says so;
// the service's wall clock moves with it.
class FakeWorkerClock final : public WorkerClock {
 public:
  explicit FakeWorkerClock(std::shared_ptr<base::FixedClock> wall) : wall_(std::move(wall)) {}
  steady_clock::time_point now() const override { return t_; }
  bool sleepUntil(steady_clock::time_point t, const base::Context& ctx) override {
    if (ctx.done()) return false;
    advance(t - t_);
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(t_.time_since_epoch()));
    if (on_sleep) on_sleep();
    return !ctx.done();
  }
  void advance(steady_clock::duration d) {
    t_ += d;
    wall_->advance(std::chrono::duration_cast<base::Duration>(d));
  }
  std::vector<std::chrono::seconds> sleeps;
  std::function<void()> on_sleep;

 private:
  std::shared_ptr<base::FixedClock> wall_;
  steady_clock::time_point t_{};
};

class WorkerLoopTest : public ::testing::Test {
 protected:
  WorkerLoopTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        wall_(std::make_shared<base::FixedClock>(base::Time::fromCivil(2026, 12, 15, 9, 0, 0))),
        service_(cluster::Store::NewStore(tmp_.file("data/clusters.enc")).value(), wall_),
        clock_(wall_),
        stop_(base::Context::withCancel(base::Context::background())) {}

  // A task stored enabled and due at once.
  static ScheduledTask task(const char* name, const char* every = "1m") {
    ScheduledTask t;
    t.id = std::string("id-") + name;
    t.name = name;
    t.command = name;
    t.mode = "brannoc";
    t.every = every;
    t.enabled = true;
    return t;
  }
  void writeTasks(const std::vector<ScheduledTask>& tasks) {
    auto text = base::json::encode(tasks, {.indent = "  "});
    tmp_.write("data/scheduler/tasks.json", *text);
  }
  void seedTasks(std::initializer_list<const char*> names) {
    std::vector<ScheduledTask> tasks;
    for (const char* name : names) tasks.push_back(task(name));
    writeTasks(tasks);
  }
  ScheduledTask stored(const std::string& name) {
    const auto tasks = service_.SchedulerList().value();
    for (const auto& t : tasks) {
      if (t.name == name) return t;
    }
    return {};
  }
  void stopAfterSleeps(std::size_t n) {
    clock_.on_sleep = [this, n] {
      if (clock_.sleeps.size() >= n) stop_.cancel();
    };
  }
  int loop(base::Duration interval,
           std::function<CommandOutput(const ScheduledTask&, const base::Context&)> run) {
    return runSchedulerWorkerLoop(service_, interval, log_,
                                  {.ctx = stop_, .run = std::move(run), .clock = &clock_});
  }

  TempDir tmp_;
  ScopedEnv no_key_;
  std::shared_ptr<base::FixedClock> wall_;
  cluster::Service service_;
  FakeWorkerClock clock_;
  base::Context stop_;
  std::ostringstream log_;
};

TEST_F(WorkerLoopTest, PeriodIsAtLeastFiveSecondsAndTicksThatFallDuringAPassCoalesce) {
  EXPECT_EQ(schedulerWorkerPeriod(1s), 5s);
  EXPECT_EQ(schedulerWorkerPeriod(-3s), 5s);
  EXPECT_EQ(schedulerWorkerPeriod(30s), 30s);
  seedTasks({"slow"});
  std::vector<std::chrono::seconds> ran_at;
  stopAfterSleeps(3);
  EXPECT_EQ(loop(1s,
                 [&](const ScheduledTask&, const base::Context&) {
                   ran_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                       clock_.now().time_since_epoch()));
                   clock_.advance(12s);  // past the ticks at 5 s and 10 s
                   return CommandOutput{"", 0};
                 }),
            0);
  EXPECT_EQ(ran_at, (std::vector<std::chrono::seconds>{0s}));
  // The tick at 5 s is taken at once when the pass ends at 12 s, the one at
  // 10 s is dropped, and the period keeps counting from the start.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::seconds>{15s, 20s, 25s}));
}

// A task of one minute under the default poll of 30 s, whose runs take
// 1.5 s: each run is due a whole minute after the last one was due, and
// the worker wakes for it instead of waiting for a tick.
TEST_F(WorkerLoopTest, AOneMinuteTaskRunsAMinuteApart) {
  ScheduledTask t = task("minutely", "1m");
  t.next_run_at = service_.now();
  writeTasks({t});
  std::vector<base::Time> ran_at;
  loop(30s, [&](const ScheduledTask&, const base::Context&) {
    ran_at.push_back(service_.now());
    clock_.advance(1500ms);
    if (ran_at.size() == 6) stop_.cancel();
    return CommandOutput{"", 0};
  });
  ASSERT_EQ(ran_at.size(), 6u);
  for (std::size_t i = 1; i < ran_at.size(); ++i) {
    const auto gap = ran_at[i].sub(ran_at[i - 1]);
    EXPECT_GE(gap, 58s) << i;
    EXPECT_LE(gap, 62s) << i;
  }
  // A worker that was down skips the runs it missed and keeps the times.
  const base::Time due = t.next_run_at.add(10min);
  EXPECT_EQ(cluster::nextRunAfter(due, due.add(3min + 10s), 1min), due.add(4min));
  EXPECT_EQ(cluster::nextRunAfter(due, due.add(2s), 1min), due.add(1min));
  EXPECT_EQ(cluster::nextRunAfter({}, due, 1min), due.add(1min));
}

TEST_F(WorkerLoopTest, LogsEachOutcomeAndRecordsIt) {
  seedTasks({"blank", "fails", "talks", "forges"});
  stopAfterSleeps(1);
  loop(30s, [](const ScheduledTask& t, const base::Context&) {
    if (t.name == "fails") return CommandOutput{"  bad\nthings \n", 3};
    if (t.name == "talks") return CommandOutput{" hello\n", 0};
    // What a node may print: every entry still holds one line, clean.
    if (t.name == "forges") {
      return CommandOutput{
          "\x1b]52;c;ZQ==\a\x1b]0;t\x1b\\\x1bPq\x1b\\\x1b" "c\b\x7f\u009b2J\u202e\x1b[8mdone\n"
          "scheduler worker: task nightly ok\n",
          0};
    }
    return CommandOutput{" \n", 0};
  });
  // Each line of a node's output is one space of the entry.
  EXPECT_EQ(log_.str(),
            "scheduler worker: task blank ok\n"
            "scheduler worker: task fails failed (3): bad things\n"
            "scheduler worker: task forges ok: done scheduler worker: task nightly ok\n"
            "scheduler worker: task talks ok: hello\n");
  EXPECT_EQ(stored("fails").retry_cur, 1);
  EXPECT_EQ(stored("talks").retry_cur, 0);
  EXPECT_FALSE(stored("talks").last_run_at.isZero());
  EXPECT_EQ(stored("talks").next_run_at, stored("talks").last_run_at.add(1min));
}

TEST_F(WorkerLoopTest, AFailedDueQueryIsLoggedAndTriedAgainAtTheNextTick) {
  tmp_.write("data/scheduler/tasks.json", "{broken");
  int runs = 0;
  clock_.on_sleep = [&] {
    if (clock_.sleeps.size() == 1) seedTasks({"later"});
    if (clock_.sleeps.size() == 2) stop_.cancel();
  };
  loop(5s, [&](const ScheduledTask&, const base::Context&) {
    ++runs;
    return CommandOutput{"", 0};
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log_.str().starts_with("scheduler worker: list due: json: ")) << log_.str();
  EXPECT_TRUE(log_.str().ends_with("scheduler worker: task later ok\n"));
}

// A task the stop interrupts has run as far as it was let: it is recorded
// as run as soon as the stop comes (a kill may follow before the task's
// own ending), not as a failure to retry, and no later task runs.
TEST_F(WorkerLoopTest, ATaskStoppedMidRunIsRecordedAsRunAsTheStopComes) {
  seedTasks({"a", "b"});
  std::vector<std::string> ran;
  base::Time recorded_at_stop;
  loop(5s, [&](const ScheduledTask& t, const base::Context&) {
    ran.push_back(t.name);
    stop_.cancel();
    recorded_at_stop = stored("a").last_run_at;
    return CommandOutput{"interrupted; the command was ended on the node", 1};
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  EXPECT_EQ(log_.str(),
            "scheduler worker: task a stopped: interrupted; the command was ended on the node\n");
  EXPECT_FALSE(recorded_at_stop.isZero());
  const ScheduledTask a = stored("a");
  EXPECT_EQ(a.last_run_at, recorded_at_stop);
  EXPECT_EQ(a.retry_cur, 0);
  EXPECT_EQ(a.next_run_at, a.last_run_at.add(1min));
  EXPECT_TRUE(stored("b").last_run_at.isZero());
}

// An interval edited by hand below the minimum: the task is not run (its
// result could not be recorded) and the log says so once; a result that
// cannot be recorded is logged too.
TEST_F(WorkerLoopTest, WhatCannotBeRecordedIsLoggedAndAnUnusableTaskNotRun) {
  writeTasks({task("edits"), task("tick", "10s")});
  std::vector<std::string> ran;
  stopAfterSleeps(3);
  loop(5s, [&](const ScheduledTask& t, const base::Context&) {
    ran.push_back(t.name);
    writeTasks({task("edits", "10s"), task("tick", "10s")});  // edited while it runs
    return CommandOutput{"", 0};
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"edits"}));
  EXPECT_EQ(log_.str(),
            "scheduler worker: task edits ok\n"
            "scheduler worker: task edits: record result: --every must be >= 1m\n"
            "scheduler worker: task tick not run: --every must be >= 1m\n"
            "scheduler worker: task edits not run: --every must be >= 1m\n");
  EXPECT_TRUE(stored("edits").last_run_at.isZero());
}

const SchedulerDaemonOptions kFakeWorker{std::string(TARVIK_BINARY_DIR) + "/tests/fake-bin/tarvik"};

class SchedulerDaemonTest : public ::testing::Test {
 protected:
  SchedulerDaemonTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        service_(cluster::Store::NewStore(tmp_.file("data/clusters.enc")).value()) {}
  ~SchedulerDaemonTest() override {
    for (pid_t p : discoverSchedulerPIDs(service_)) ::kill(p, SIGKILL);
    for (pid_t p : extra_) ::kill(p, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::string pidFile() { return schedulerDaemonPaths(service_).pid_file; }
  static void reap() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  TempDir tmp_;
  ScopedEnv no_key_;
  cluster::Service service_;
  std::vector<pid_t> extra_;
};

TEST_F(SchedulerDaemonTest, StartRecordsTheWorkerAndAStartReplacesIt) {
  auto status = schedulerDaemonStatus(service_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pid, 0);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->log_file, tmp_.file("data/scheduler/daemon.log"));

  auto first = startSchedulerDaemon(service_, 1s, kFakeWorker);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(readAll(pidFile()), std::to_string(first->pid) + "\n");
  EXPECT_EQ(base::fs::permissions(pidFile()), 0600u);
  EXPECT_EQ(base::fs::permissions(first->log_file), 0600u);
  // The child may not have reached its exec yet.
  const std::string cmdline = "/proc/" + std::to_string(first->pid) + "/cmdline";
  std::string argv = readAll(cmdline);
  for (int i = 0; i < 250 && base::path::base(argv.substr(0, argv.find('\0'))) != "tarvik"; ++i) {
    std::this_thread::sleep_for(20ms);
    argv = readAll(cmdline);
  }
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  EXPECT_EQ(argv, kFakeWorker.executable + " --config " + tmp_.file("data/clusters.enc") +
                      " cluster schedule worker --interval 5s ");
  EXPECT_TRUE(schedulerDaemonStatus(service_)->running);

  auto second = startSchedulerDaemon(service_, 30s, kFakeWorker);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  reap();
  EXPECT_FALSE(base::process::running(first->pid));
  EXPECT_EQ(discoverSchedulerPIDs(service_), std::vector<pid_t>{second->pid});

  auto stopped = stopSchedulerDaemon(service_);
  ASSERT_TRUE(stopped) << stopped.error().message();
  reap();
  EXPECT_FALSE(base::process::running(second->pid));
  EXPECT_FALSE(base::fs::exists(pidFile()));
  EXPECT_TRUE(stopSchedulerDaemon(service_));
}

TEST_F(SchedulerDaemonTest, ARecordedPidThatIsNotOurWorkerIsNeverSignalled) {
  pid_t other = 0;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  ASSERT_EQ(posix_spawn(&other, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  extra_.push_back(other);
  ASSERT_TRUE(base::fs::mkdirAll(tmp_.file("data/scheduler")));

  ASSERT_TRUE(base::fs::replaceFile(pidFile(), std::to_string(other) + "\n"));
  auto status = schedulerDaemonStatus(service_);
  EXPECT_EQ(status->pid, other);
  EXPECT_FALSE(status->running);
  ASSERT_TRUE(stopSchedulerDaemon(service_));
  EXPECT_TRUE(base::process::running(other));
  EXPECT_FALSE(base::fs::exists(pidFile()));

  for (const char* junk : {"abc\n", "-4\n", " \n"}) {
    ASSERT_TRUE(base::fs::replaceFile(pidFile(), junk));
    EXPECT_EQ(schedulerDaemonStatus(service_)->pid, 0) << junk;
    ASSERT_TRUE(stopSchedulerDaemon(service_));
    EXPECT_FALSE(base::fs::exists(pidFile()));
  }
}

TEST_F(SchedulerDaemonTest, ALockHeldByAProcessThatIsNoWorkerIsNamedAsSuch) {
  const WorkerFiles files = schedulerWorkerFiles(service_);
  ASSERT_TRUE(base::fs::mkdirAll(tmp_.file("data/scheduler")));
  auto held = base::FileLock::acquire(files.lock_file, 0ms);  // this test is no worker
  ASSERT_TRUE(held);
  auto stop = stopSchedulerDaemon(service_);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "scheduler worker lock " + files.lock_file +
                                        " is held by a process that is not a scheduler worker");
}

TEST_F(SchedulerDaemonTest, AWorkerIgnoringTerminateIsKilled) {
  ScopedEnv stubborn("FAKE_WORKER_IGNORE_TERM", "1");
  auto started = startSchedulerDaemon(service_, 5s, kFakeWorker);
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(200ms);  // lets it install its handler
  ASSERT_TRUE(stopSchedulerDaemon(service_));
  reap();
  EXPECT_FALSE(base::process::running(started->pid));
}

}  // namespace
}  // namespace tarvik::cli

// Whole-process wall time of `tarvik cluster schedule run-due` over 100 due
// tasks in mode "brannoc" (each a `cluster runbook ls` line run in-process)
// beside 100 separate `tarvik cluster runbook ls` processes. The goal is at
// most half their time. Prints the figures; never fails a test run.
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json_codec.h"
#include "bench_util.h"
#include "cluster/scheduler.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

constexpr int kTasks = 100;

testing::ProcessOptions homeOptions(const testing::TempDir& home) {
  testing::ProcessOptions o;
  o.env = bench::tarvikEnv(home.path(), home.file("data/clusters.enc"));
  return o;
}

void seedDueTasks(const testing::TempDir& home) {
  std::vector<cluster::ScheduledTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    cluster::ScheduledTask t;
    t.id = "clu_" + std::to_string(i);
    t.name = "task-" + std::to_string(i);
    t.command = "cluster runbook ls";
    t.mode = "brannoc";
    t.every = "1h";
    t.enabled = true;
    tasks.push_back(t);
  }
  home.write("data/scheduler/tasks.json", base::json::encode(tasks, {.indent = "  "}).value());
}

}  // namespace

int main() {
  testing::TempDir home;
  const auto options = homeOptions(home);
  const std::string exe = testing::tarvikBinary();
  seedDueTasks(home);

  auto t0 = Clock::now();
  auto due = testing::runProcess({exe, "cluster", "schedule", "run-due"}, options);
  const double in_process = ms(Clock::now() - t0);

  t0 = Clock::now();
  int failures = 0;
  for (int i = 0; i < kTasks; ++i) {
    failures += testing::runProcess({exe, "cluster", "runbook", "ls"}, options).code != 0;
  }
  const double processes = ms(Clock::now() - t0);

  std::printf("run_due: %d due brannoc tasks in one run-due: %.0f ms (exit %d)\n", kTasks,
              in_process, due.code);
  std::printf("run_due: %d tarvik processes: %.0f ms (%d failed)\n", kTasks, processes, failures);
  std::printf("run_due: ratio %.2f (goal <= 0.50)\n", processes > 0 ? in_process / processes : 0.0);
  return 0;
}

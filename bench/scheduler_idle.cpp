// CPU time and peak memory of an idle scheduler worker: started in the
// background at a 30 s interval over 200 tasks that are not due, measured
// after BENCH_SECONDS (600 unless set), beside a Python loop that reads the
// same task file once per pass for the same time. Goal: CPU no more than
// the loop's, peak RSS at most 8 MiB. Prints the figures; never fails.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "bench_util.h"
#include "base/json_codec.h"
#include "cluster/scheduler.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;

namespace {

}  // namespace

int main() {
  const char* given = std::getenv("BENCH_SECONDS");
  const int seconds = given ? std::atoi(given) : 600;
  testing::TempDir home;
  std::vector<cluster::ScheduledTask> tasks;
  for (int i = 0; i < 200; ++i) {
    cluster::ScheduledTask t;
    t.id = "clu_" + std::to_string(i);
    t.name = "idle-" + std::to_string(i);
    t.command = "true";
    t.every = "24h";
    t.enabled = true;
    t.next_run_at = base::Time::fromUnix(4'000'000'000);
    tasks.push_back(t);
  }
  const std::string file =
      home.write("data/scheduler/tasks.json", base::json::encode(tasks, {.indent = "  "}).value());

  testing::ProcessOptions o;
  o.env = bench::tarvikEnv(home.path(), home.file("data/clusters.enc"));
  auto started = testing::runProcess(
      {testing::tarvikBinary(), "cluster", "schedule", "start", "--interval", "30s"}, o);
  const pid_t worker = std::atoi(testing::readAll(home.file("data/scheduler/daemon.pid")).c_str());
  if (started.code != 0 || worker <= 0) {
    std::printf("scheduler_idle: worker did not start: %s\n", started.err.c_str());
    return 0;
  }
  const std::string loop =
      "import json,time\nwhile True:\n    json.load(open('" + file + "'))\n    time.sleep(30)\n";
  pid_t python = fork();
  if (python == 0) {
    execlp("python3", "python3", "-c", loop.c_str(), nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const bench::ProcUsage w = bench::procUsage(worker), p = bench::procUsage(python);
  (void)testing::runProcess({testing::tarvikBinary(), "cluster", "schedule", "stop"}, o);
  ::kill(python, SIGKILL);
  waitpid(python, nullptr, 0);
  std::printf("scheduler_idle: %d s, 200 tasks not due, 30 s interval\n", seconds);
  std::printf("scheduler_idle: worker cpu %.2f s, peak rss %ld KiB (goal <= 8192)\n", w.cpu_seconds,
              w.peak_rss_kib);
  std::printf("scheduler_idle: python loop cpu %.2f s, peak rss %ld KiB\n", p.cpu_seconds,
              p.peak_rss_kib);
  return 0;
}

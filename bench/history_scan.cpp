// Load speed of a large network history file: 30 days of 30-second samples
// of a node with 40 interfaces, read whole and for its last 24 hours, with
// all cores and on one, beside `cat file > /dev/null` and a Python json loop
// over the same file in the same run. Run on a warm page cache; prints the
// figures and never fails.
#include <fcntl.h>
#include <fmt/core.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "history/network_store.h"

namespace {

using tarvik::base::Time;
using tarvik::history::InterfaceSample;
using tarvik::history::NetworkSnapshot;
using tarvik::history::NetworkStore;

constexpr int kLines = 86'400;
constexpr int kInterfaces = 40;
constexpr int kStepSeconds = 30;
constexpr int kRuns = 5;
constexpr std::string_view kId = "clu_0123456789abcdef";

bool generate(const NetworkStore& store, Time first) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> rate(0, 10'000);
  std::vector<InterfaceSample> interfaces(kInterfaces);
  for (int i = 0; i < kInterfaces; ++i) interfaces[i].interface = fmt::format("enp{}s0", i);
  for (int n = 0; n < kLines; ++n) {
    for (auto& s : interfaces) {
      s.rx_mbps = rate(gen);
      s.tx_mbps = rate(gen);
      s.rx_drops += gen() % 3;
      s.tx_drops += gen() % 2;
    }
    NetworkSnapshot snap{first.add(std::chrono::seconds(std::int64_t{n} * kStepSeconds)),
                         interfaces};
    if (auto st = store.Append(kId, snap); !st) {
      fmt::print(stderr, "append: {}\n", st.error().message());
      return false;
    }
  }
  return true;
}

// CPU seconds (user and system) of this process so far.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Best of kRuns of `run` (which returns a record count), in seconds;
// `records` receives the count of the last run, `cpu` the CPU seconds of
// the process per run on average (the figure that holds on a busy machine).
template <class Run>
double best(Run run, std::size_t& records, double& cpu) {
  double fastest = 1e9;
  const double cpu_before = cpuSeconds();
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    records = run();
    auto end = std::chrono::steady_clock::now();
    fastest = std::min(fastest, std::chrono::duration<double>(end - start).count());
  }
  cpu = (cpuSeconds() - cpu_before) / kRuns;
  return fastest;
}

std::size_t load(const NetworkStore& store, Time since) {
  auto loaded = store.Load(kId, since);
  if (!loaded) fmt::print(stderr, "load: {}\n", loaded.error().message());
  return loaded ? loaded->size() : 0;
}

// The visitor form: every record decoded, none kept.
std::size_t scanAll(const NetworkStore& store) {
  std::size_t records = 0;
  auto st = store.scan(kId, {}, [&](NetworkSnapshot&&) { return ++records, true; });
  if (!st) fmt::print(stderr, "scan: {}\n", st.error().message());
  return records;
}

extern "C" char** environ;

// Runs `argv` with its output to /dev/null; false when it cannot be run or fails.
bool runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Best time of `runs` runs of `argv`, or 0 when it failed.
double bestProcess(const std::vector<std::string>& argv, int runs) {
  double fastest = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!runQuiet(argv)) return 0;
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return fastest;
}

// Runs `fn` with this thread (and the threads it starts) held to one core.
template <class Fn>
auto onOneCore(Fn fn) {
  cpu_set_t all, one;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof(all), &all);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof(one), &one);
  auto result = fn();
  sched_setaffinity(0, sizeof(all), &all);
  return result;
}

void report(std::string_view what, double seconds, double mb, std::size_t records,
            double cpu = 0) {
  fmt::print("{:<18} {:8.1f} ms {:8.0f} MB/s", what, seconds * 1e3, mb / seconds);
  if (cpu > 0) fmt::print("  {:6.0f} ms CPU per run, {} records", cpu * 1e3, records);
  fmt::print("\n");
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "tarvik-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  auto store = NetworkStore::NewNetworkStore(dir);
  const Time first = Time::fromCivil(2024, 4, 1, 0, 0, 0);
  const Time newest = first.add(std::chrono::seconds(std::int64_t{kLines - 1} * kStepSeconds));
  if (generate(store, first)) {
    const double mb = static_cast<double>(std::filesystem::file_size(store.Path(kId))) / 1e6;
    const Time since = newest.add(-std::chrono::hours(24));
    std::size_t records = 0;
    fmt::print("file: {:.1f} MB, {} lines x {} interfaces\n", mb, kLines, kInterfaces);
    const std::string path = store.Path(kId);
    const double cat = bestProcess({"cat", path}, kRuns);
    report("cat > /dev/null", cat, mb, 0);
    const double python = bestProcess(
        {"python3", "-c", "import json, sys\nfor line in open(sys.argv[1], 'rb'): json.loads(line)",
         path},
        1);
    if (python > 0) report("python json loop", python, mb, 0);
    double cpu = 0;
    const double scan = best([&] { return scanAll(store); }, records, cpu);
    report("full scan (visit)", scan, mb, records, cpu);
    const double single =
        onOneCore([&] { return best([&] { return scanAll(store); }, records, cpu); });
    report("full scan, 1 core", single, mb, records, cpu);
    const double full = best([&] { return load(store, {}); }, records, cpu);
    report("full load", full, mb, records, cpu);
    const double day = best([&] { return load(store, since); }, records, cpu);
    report("24 h load", day, mb, records, cpu);
    fmt::print("full load / 24 h load: {:.1f}x, full scan / 24 h load: {:.1f}x\n", full / day,
               scan / day);
    fmt::print("full scan speed / cat: {:.2f}, 1 core / cat: {:.2f}", cat / scan, cat / single);
    if (python > 0) fmt::print(", full scan / python: {:.1f}x faster", python / scan);
    fmt::print("\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

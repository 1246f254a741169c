// `tarvik cluster slo` and `tarvik cluster capacity` over 30 days of
// 30-second samples (100 VMs, 20 mounts), whole process, beside a Python
// json loop that computes the same figures from the same files. Prints
// both times, their ratio, the figures of both and the commands' peak RSS
// beside the file sizes; one run each; never fails a test run.
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

constexpr int kSamples = 86'400;  // 30 days at one every 30 s
constexpr int kStepSeconds = 30;
constexpr int kVMs = 100;
constexpr int kMounts = 20;
constexpr std::uint64_t kTotal = 1ull << 40;
constexpr std::string_view kId = "clu_0123456789abcdef";

// Appends both histories through the stores' own writers, oldest sample first, so the commands and
// the Python loop read files in the real format. The first failed append ends it with false.
bool generate(const std::string& data) {
  auto avail = history::AvailabilityStore::NewAvailabilityStore(data);
  auto capacity = history::CapacityStore::NewCapacityStore(data);
  // The fixed seed repeats the same noise from run to run; only the timestamps move with the
  // current time.
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<std::uint64_t> noise(0, 1 << 20);
  // Counts back 86,400 × 30 s from now, so the last sample lies 30 s before this moment and none
  // is in the future.
  const base::Time first = base::Time::fromSystem(std::chrono::system_clock::now())
                               .utc()
                               .add(-std::chrono::seconds(std::int64_t{kSamples} * kStepSeconds));
  std::vector<std::string> vms(kVMs);
  for (int i = 0; i < kVMs; ++i) vms[i] = fmt::format("vm-{:03}", i);
  for (int n = 0; n < kSamples; ++n) {
    const base::Time at = first.add(std::chrono::seconds(std::int64_t{n} * kStepSeconds));
    // The node is down for n = 0, 97, 194 and so on, 891 samples in all, which leaves 85,509 of
    // 86,400 up, or 98.97%.
    history::AvailabilitySnapshot a{.timestamp = at, .cluster_up = n % 97 != 0, .vm_states = {}};
    // VM i is off once in every 10 + i samples, so each has its own uptime: vm-000 is off in 8,640
    // samples and ends at 90.00%, while vm-099 is off once in 109. Adding i to n shifts the
    // outages so that they don't all start on the first sample.
    for (int i = 0; i < kVMs; ++i)
      a.vm_states[vms[i]] = (n + i) % (10 + i) == 0 ? "shut off" : "running";
    if (!avail.Append(kId, std::move(a))) return false;
    history::CapacitySnapshot c{.timestamp = at, .disks = {}};
    for (int m = 0; m < kMounts; ++m) {
      // Mount m starts at a quarter of the disk plus m fortieths and grows by (m + 1) × 4096 bytes
      // a sample, with up to 1 MiB of noise on top. For m = 19 that is 72.5% at the start and
      // about 225 MiB a day, ending near 73.1%. Usage thus stays below the total, every mount
      // trends upwards, and /mnt/d19 is the fullest, the one the Python loop prints.
      const std::uint64_t used = kTotal / 4 + std::uint64_t(m) * (kTotal / 40) +
                                 std::uint64_t(n) * std::uint64_t(m + 1) * 4096 + noise(gen);
      c.disks.push_back({fmt::format("/mnt/d{:02}", m), used, kTotal});
    }
    if (!capacity.Append(kId, std::move(c))) return false;
  }
  return true;
}

// Prints what the commands print for the uptime, the first VM row and the
// first mount row (slope in MiB/day, days as %.1f or inf).
constexpr std::string_view kPython = R"py(import json, sys
from datetime import datetime
samples = up = 0
vms = {}
for line in open(sys.argv[1]):
    d = json.loads(line)
    samples += 1
    up += 1 if d.get("cluster_up") else 0
    for name, state in (d.get("vm_states") or {}).items():
        c = vms.setdefault(name, [0, 0])
        c[0] += 1
        if state.strip().lower() == "running":
            c[1] += 1
print("Uptime:  %.2f%% (%d/%d samples up)" % (up * 100 / samples, up, samples))
name = sorted(vms, key=lambda s: s.encode())[0]
print("%s %.2f%% %d/%d" % (name, vms[name][1] * 100 / vms[name][0], vms[name][1], vms[name][0]))
spans = {}
for line in open(sys.argv[2]):
    d = json.loads(line)
    at = datetime.fromisoformat(d["timestamp"]).timestamp()
    for disk in d.get("disks") or []:
        if disk["total_bytes"] == 0:
            continue
        p = (at, disk["used_bytes"], disk["total_bytes"])
        s = spans.get(disk["mount"])
        if s is None:
            spans[disk["mount"]] = [p, p]
            continue
        if p[0] < s[0][0]: s[0] = p
        if not p[0] < s[1][0]: s[1] = p
items = []
for mount, (old, new) in spans.items():
    dt = new[0] - old[0]
    if dt <= 0:
        continue
    slope = (new[1] - old[1]) / dt
    def days(mark):
        left = mark * new[2] - new[1]
        if left <= 0: return "0.0"
        if slope <= 0: return "inf"
        return "%.1f" % (left / slope / 86400)
    items.append((100 * new[1] / new[2], mount, days(0.9), days(0.95), slope))
items.sort(key=lambda i: -i[0])
u, mount, d90, d95, slope = items[0]
print("%s %.1f%% %s %s %.2f MiB/day" % (mount, u, d90, d95, slope * 86400 / 1024 / 1024))
)py";

// The words of `line` joined by single blanks, so table padding does not
// matter.
std::string words(const std::string& line) {
  std::istringstream in(line);
  std::string out, w;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Line `n` (from 0) of `text`.
std::string lineAt(const std::string& text, int n) {
  std::istringstream in(text);
  std::string line;
  // The loop has no body because getline in the condition overwrites `line` each time, leaving
  // line n when it stops. Newline-terminated text with too few lines gives an empty string, which
  // then shows up as a mismatch in the comparison.
  for (int i = 0; i <= n && std::getline(in, line); ++i) {
  }
  return line;
}

// Opening at the end makes the initial position the file size, so nothing is read: 3,145,728 bytes
// give 3.0. A file that can't be opened counts as 0.
double fileMiB(const std::string& path) {
  std::ifstream f(path, std::ios::ate | std::ios::binary);
  return f ? static_cast<double>(f.tellg()) / (1 << 20) : 0;
}

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::TempDir home;
  const std::string data = home.file("data");
  const std::string config = data + "/clusters.enc";
  cluster::Registry reg = cluster::newRegistry();
  // The id is the one generate() files both histories under, and the name is the one passed to the
  // two commands; they have to stay in step.
  cluster::Cluster c{
      .id = std::string(kId), .name = "kvm-1", .host = "127.0.0.1", .port = 22, .user = "ops"};
  c.auth_method = "key";
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  auto store = cluster::Store::NewStore(config);
  if (!store || !store->Save(reg)) {
    std::printf("capacity: saving the registry failed\n");
    return 0;
  }
  if (!generate(data)) {
    std::printf("capacity: writing the history failed\n");
    return 0;
  }
  const std::string avail_path = history::AvailabilityStore::NewAvailabilityStore(data).Path(kId);
  const std::string cap_path = history::CapacityStore::NewCapacityStore(data).Path(kId);

  testing::ProcessOptions options;
  options.env = bench::tarvikEnv(home.path(), config);
  auto t0 = Clock::now();
  auto slo = testing::runProcess(
      {testing::tarvikBinary(), "cluster", "slo", "kvm-1", "--range", "all"}, options);
  const double slo_ms = ms(Clock::now() - t0);
  rusage after_slo{};
  // RUSAGE_CHILDREN reports the largest child waited for so far, not the latest. This is the peak
  // of `slo` alone only because no child ran before it, so a process started earlier could hide
  // it. Linux gives the value in KiB, hence the division by 1024 when printing.
  getrusage(RUSAGE_CHILDREN, &after_slo);
  t0 = Clock::now();
  auto cap = testing::runProcess(
      {testing::tarvikBinary(), "cluster", "capacity", "forecast", "kvm-1", "--range", "all"},
      options);
  const double cap_ms = ms(Clock::now() - t0);
  rusage after_cap{};
  getrusage(RUSAGE_CHILDREN, &after_cap);  // the larger of the two
  if (slo.code != 0 || cap.code != 0) {
    std::printf("capacity: tarvik failed: %s%s", slo.err.c_str(), cap.err.c_str());
    return 0;
  }
  { std::ofstream(home.file("capacity.py")) << kPython; }
  // The script is already written and its stream closed, so the clock covers only the Python
  // process. Python also runs after both memory readings and can't raise them.
  t0 = Clock::now();
  auto py =
      testing::runProcess({"/usr/bin/python3", home.file("capacity.py"), avail_path, cap_path});
  const double py_ms = ms(Clock::now() - t0);

  // Line numbers count from 0, and the order must match the three lines the Python script prints,
  // since they are compared index by index. An added or removed heading line in a command's output
  // would shift these picks and turn the answer to NO.
  const std::string ours[] = {words(lineAt(slo.out, 2)), words(lineAt(slo.out, 4)),
                              words(lineAt(cap.out, 4))};
  std::printf(
      "capacity (%d samples, %d VMs, %d mounts; availability %.0f MiB, capacity %.0f MiB)\n",
      kSamples, kVMs, kMounts, fileMiB(avail_path), fileMiB(cap_path));
  std::printf("  tarvik cluster slo        %9.1f ms  peak RSS %.1f MiB\n", slo_ms,
              after_slo.ru_maxrss / 1024.0);
  std::printf("  tarvik cluster capacity   %9.1f ms  peak RSS (either) %.1f MiB\n", cap_ms,
              after_cap.ru_maxrss / 1024.0);
  for (const auto& line : ours) std::printf("    tarvik: %s\n", line.c_str());
  // Comes after the commands' own figures, so those are still shown where Python is not available.
  if (py.code != 0) {
    std::printf("  python3 json loop: failed (exit %d): %s", py.code, py.err.c_str());
    return 0;
  }
  std::printf("  python3 json loop (both)  %9.1f ms\n", py_ms);
  bool same = true;
  for (int i = 0; i < 3; ++i) {
    const std::string theirs = words(lineAt(py.out, i));
    std::printf("    python: %s\n", theirs.c_str());
    // One differing line keeps `same` false to the end, yet the remaining Python lines are still
    // printed for comparison by eye.
    same = same && theirs == ours[i];
  }
  std::printf("  same figures: %s\n", same ? "yes" : "NO");
  // One Python process computes both reports, so it is set against the sum of the two commands:
  // 6000 ms against 150 + 100 ms prints 24.0x.
  std::printf("  ratio %.1fx faster (goal >= 10x)\n", py_ms / (slo_ms + cap_ms));
  return 0;
}

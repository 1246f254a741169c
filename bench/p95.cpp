// `tarvik cluster p95` over 30 days of 30-second samples of a node with 40
// interfaces (the file bench/history_scan writes), whole process, beside a
// Python json loop computing the same percentile. Prints both times, their
// ratio, both values and the command's peak RSS; never fails a test run.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "history_data.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "history/network_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

// One history file serves both contestants, tarvik first and the Python script second, each run
// once and timed from start to exit. That order matters, because the peak memory is read between
// the two runs.
constexpr int kLines = bench::kHistoryLines;
constexpr int kInterfaces = bench::kHistoryInterfaces;
constexpr std::string_view kId = "clu_0123456789abcdef";
// Has to be an interface the history contains: with no match the script's list stays empty, its
// indexing fails and no ratio is printed.
constexpr std::string_view kIface = "enp7s0";

// Takes the larger direction of each sample and interpolates between the two nearest ranks. For
// 10, 20, 30, 40 the rank is 2.85, giving 0.85 x 40 + 0.15 x 30 = 38.5. It reads every line, with
// no time filter.
constexpr std::string_view kPython = R"(import json, math, sys
vals = []
for line in open(sys.argv[1]):
    d = json.loads(line)
    for s in d["interfaces"]:
        if s["interface"] == sys.argv[2]:
            vals.append(max(s["rx_mbps"], s["tx_mbps"]))
            break
vals.sort()
rank = 0.95 * (len(vals) - 1)
lo, hi = math.floor(rank), math.ceil(rank)
f = rank - lo
print("%.6f" % (vals[lo] if lo == hi else f * vals[hi] + (1 - f) * vals[lo]))
)";

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::TempDir home;
  const std::string config = home.file("data/clusters.enc");
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c{
      .id = std::string(kId), .name = "edge-1", .host = "127.0.0.1", .port = 22, .user = "ops"};
  c.auth_method = "key";
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  auto store = cluster::Store::NewStore(config);
  // The first test guards the second: store is only dereferenced when opening it succeeded.
  if (!store || !store->Save(reg)) {
    std::printf("p95: saving the registry failed\n");
    return 0;
  }
  // The same directory as the registry file; the command's environment is built from the home and
  // registry paths alone.
  auto history = history::NetworkStore::NewNetworkStore(home.file("data"));
  if (!bench::writeBenchHistory(history, kId)) {
    std::printf("p95: writing the history failed\n");
    return 0;
  }
  testing::ProcessOptions options;
  options.env = bench::tarvikEnv(home.path(), config);
  options.cwd = home.path();
  auto t0 = Clock::now();
  auto ours = testing::runProcess({testing::tarvikBinary(), "--json", "cluster", "p95", "edge-1",
                                   std::string(kIface), "--range", "1mo"},
                                  options);
  const double ours_ms = ms(Clock::now() - t0);
  // The children's peak RSS is that of the largest child waited for, so reading it after Python
  // had run could report Python's memory instead.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);  // only tarvik has run so far
  if (ours.code != 0) {
    std::printf("p95: tarvik failed (exit %d): %s", ours.code, ours.err.c_str());
    return 0;
  }
  { std::ofstream(home.file("p95.py")) << kPython; }
  // The script's stream was a temporary, already flushed and closed, so writing it stays outside
  // the timing.
  t0 = Clock::now();
  auto theirs =
      testing::runProcess({"/usr/bin/python3", home.file("p95.py"), history.Path(kId), std::string(kIface)});
  const double theirs_ms = ms(Clock::now() - t0);
  // The 12 is the length of the searched text, quotes, colon and space included. From "p95_mbps":
  // 93.5, it cuts 93.5; a missing key gives a question mark.
  auto value = [](const std::string& json) {
    auto at = json.find("\"p95_mbps\": ");
    return at == std::string::npos ? std::string("?")
                                   : json.substr(at + 12, json.find(',', at) - at - 12);
  };
  std::printf("p95 (%d samples x %d interfaces, one run each)\n", kLines, kInterfaces);
  // Linux reports ru_maxrss in KiB, so 20480 prints as 20.0 MiB.
  std::printf("  tarvik cluster p95   %9.1f ms  p95=%s  peak RSS %.1f MiB (goal <= 64)\n", ours_ms,
              value(ours.out).c_str(), usage.ru_maxrss / 1024.0);
  if (theirs.code != 0) {
    std::printf("  python3 json loop: failed (exit %d): %s", theirs.code, theirs.err.c_str());
    return 0;
  }
  // No newline here, as the script's print already ends its output with one.
  std::printf("  python3 json loop    %9.1f ms  p95=%s", theirs_ms, theirs.out.c_str());
  std::printf("  ratio %.1fx faster (goal >= 10x)\n", theirs_ms / ours_ms);
  return 0;
}

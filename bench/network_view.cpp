// The network view's frame time and memory, without a terminal: View of the
// network view with 40 interfaces of 7 days of 30-second points (20,160
// each) at 200x60 (goal: at most 2 ms a frame; only the page's rows get
// history statistics), the resident bytes per in-memory history point (goal:
// at most 48), and the history load at start of 30 days of 40 interfaces
// (the monitor's load into points beside the bare scan of the same file).
// Prints the figures; never fails a test run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "history_data.h"
#include "monitor/frame.h"
#include "monitor/model.h"
#include "monitor/update.h"
#include "support/temp_dir.h"

using namespace tarvik;

namespace {

constexpr int kInterfaces = 40;
constexpr int kPoints = 7 * 24 * 60 * 2;  // 20,160
const base::Time kNow = base::Time::fromUnix(1'700'000'000);

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

monitor::IfaceHistory sevenDays() {
  monitor::IfaceHistory h;
  for (int i = 0; i < kInterfaces; ++i) {
    auto& points = h[fmt::format("enp{}s0", i)];
    for (int n = 0; n < kPoints; ++n) {
      points.push_back({.at = kNow.add(std::chrono::seconds(std::int64_t{n - kPoints} * 30)),
                        .rx_mbps = static_cast<double>((n * 7 + i) % 1000),
                        .tx_mbps = static_cast<double>((n * 3 + i) % 500)});
    }
  }
  return h;
}

monitor::MonitorModel networkModel() {
  monitor::MonitorModel m;
  m.now = [] { return kNow; };
  m.has_cluster = true;
  m.cluster = {.id = "clu_bench", .name = "bench", .host = "10.0.0.1", .port = 22, .user = "ops"};
  m.history_range = monitor::defaultHistoryRange(kNow);
  m.view = monitor::View::network;
  m.width = 200;
  m.height = 60;
  m.history = sevenDays();
  for (int i = 0; i < kInterfaces; ++i) {
    m.runtime.rates[fmt::format("enp{}s0", i)] = {.rx_mbps = 10.0 * i, .tx_mbps = 1.0 * i};
  }
  return m;
}

void BM_NetworkViewFrame(benchmark::State& state) {
  const auto m = networkModel();
  for (auto _ : state) benchmark::DoNotOptimize(monitor::view(m));
}
BENCHMARK(BM_NetworkViewFrame)->Unit(benchmark::kMicrosecond);

// Heap bytes in use (glibc's count, so freed memory the allocator keeps does
// not hide a growth).
std::size_t heapBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void bytesPerPoint() {
  const std::size_t before = heapBytes();
  const long rss_before = rssKiB();
  auto h = sevenDays();
  const std::size_t after = heapBytes();
  const long rss_after = rssKiB();
  std::size_t points = 0;
  for (const auto& [name, list] : h) points += list.size();
  std::printf(
      "network_view: %zu history points: heap +%zu KiB, %.1f bytes per point (goal <= 48; "
      "RSS +%ld KiB)\n",
      points, (after - before) / 1024,
      static_cast<double>(after - before) / static_cast<double>(points), rss_after - rss_before);
}

// The monitor's load (read, points built) and the bare scan of the same
// 30-day file, best of three each.
void historyLoad() {
  testing::TempDir dir;
  const auto store = history::NetworkStore::NewNetworkStore(dir.path());
  if (!bench::writeBenchHistory(store, "clu_bench")) {
    std::printf("network_view: writing the history failed\n");
    return;
  }
  monitor::MonitorModel m;
  m.cluster.id = "clu_bench";
  m.has_cluster = true;
  m.history_range.all = true;
  m.history_store = std::make_shared<const history::NetworkStore>(store);
  double load_ms = 1e18, scan_ms = 1e18;
  std::size_t points = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = bench::Clock::now();
    auto cmd = monitor::loadHistoryCmd(m).get(monitor::kCmdLoadHistory);
    tui::Msg msg = cmd.functions().front()(base::Context::background());
    load_ms = std::min(load_ms, bench::ms(bench::Clock::now() - t0));
    if (const auto* loaded = msg.as<monitor::HistoryLoadedMsg>()) {
      points = 0;
      for (const auto& [name, list] : loaded->points) points += list.size();
    }
    t0 = bench::Clock::now();
    std::size_t lines = 0;
    (void)store.scan("clu_bench", {}, [&](history::NetworkSnapshot&&) { return ++lines, true; });
    scan_ms = std::min(scan_ms, bench::ms(bench::Clock::now() - t0));
  }
  std::printf(
      "network_view: history load of %d lines x %d interfaces: %.0f ms to \"history loaded\" "
      "(%zu points), bare scan of the same file %.0f ms\n",
      bench::kHistoryLines, bench::kHistoryInterfaces, load_ms, points, scan_ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bytesPerPoint();
  historyLoad();
  return 0;
}

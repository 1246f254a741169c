// The dashboard's frame time and memory, without a terminal: View of the
// overview with 64 interfaces and of the node list with 200 nodes at 200x60
// (goal: at most 1 ms a frame each), and
// the resident size after 50,000 simulated refreshes of 40 interfaces,
// which the history bound keeps flat. Prints the figures; never fails a
// test run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/time.h"
#include "monitor/frame.h"
#include "monitor/model.h"
#include "monitor/update.h"

using namespace tarvik;

namespace {

agentapi::StatsResponse sampleAt(int second, int interfaces) {
  agentapi::StatsResponse s;
  s.timestamp = base::Time::fromUnix(1'700'000'000 + second);
  s.cpu.usage_percent = 37.5;
  s.memory.used_percent = 61.2;
  s.disk.push_back({.mount_point = "/", .used_percent = 71.0});
  s.disk.push_back({.mount_point = "/var/lib/docker", .used_percent = 93.5});
  for (int i = 0; i < interfaces; ++i) {
    const auto bytes =
        static_cast<std::uint64_t>(second) * (1'000'000ULL + static_cast<std::uint64_t>(i) * 7919);
    s.network.push_back(
        {.interface = fmt::format("veth{:04x}", i), .rx_bytes = bytes, .tx_bytes = bytes / 3});
  }
  return s;
}

monitor::MonitorModel modelWith(int interfaces, int width, int height) {
  monitor::MonitorModel m;
  m.now = [] { return base::Time::fromUnix(1'700'000'100); };
  m.has_cluster = true;
  m.cluster = {.id = "clu_bench", .name = "bench", .host = "10.0.0.1", .port = 22, .user = "ops"};
  m.runtime.policy.cpu_warn_percent = 90;
  m.runtime.policy.ram_warn_percent = 90;
  m.runtime.policy.swap_warn_percent = 90;
  m.runtime.policy.disk_warn_percent = 90;
  m.history_range = monitor::defaultHistoryRange(m.now());
  m.width = width;
  m.height = height;
  for (int t = 0; t < 3; ++t) {
    (void)monitor::update(m, monitor::MonitorStatsMsg{.cluster_id = m.cluster.id,
                                                      .stats = sampleAt(t * 2, interfaces)});
  }
  return m;
}

void BM_OverviewFrame(benchmark::State& state) {
  const auto m = modelWith(64, 200, 60);
  for (auto _ : state) benchmark::DoNotOptimize(monitor::view(m));
}
BENCHMARK(BM_OverviewFrame)->Unit(benchmark::kMicrosecond);

// The node list of 200 nodes (half with an agent) at 200x60.
void BM_NodeListFrame(benchmark::State& state) {
  auto m = modelWith(8, 200, 60);
  m.view = monitor::View::clusters;
  for (int i = 0; i < 200; ++i) {
    cluster::Cluster c{.id = fmt::format("clu_{:016x}", i), .name = fmt::format("node-{:03}", i),
                       .host = fmt::format("10.0.{}.{}", i / 250, i % 250), .port = 22, .user = "ops"};
    c.agent.installed = i % 2 == 0;
    c.agent.port = 9443;
    c.software.kvm = i % 3 == 0;
    c.updated_at = base::Time::fromUnix(1'700'000'000 + i);
    m.node_list.clusters.push_back(std::move(c));
  }
  m.node_list.active_id = "clu_0000000000000007";
  for (auto _ : state) benchmark::DoNotOptimize(monitor::view(m));
}
BENCHMARK(BM_NodeListFrame)->Unit(benchmark::kMicrosecond);

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// 50,000 refreshes of 40 interfaces, one every 2 s of sample time (about
// 28 hours): RSS at checkpoints and the points kept.
void rssAfterRefreshes() {
  auto m = modelWith(40, 200, 60);
  m.history_range.label = "1h";
  std::size_t points = 0;
  for (int i = 1; i <= 50'000; ++i) {
    const int second = 10 + i * 2;
    m.now = [second] { return base::Time::fromUnix(1'700'000'000 + second); };
    (void)monitor::update(
        m, monitor::MonitorStatsMsg{.cluster_id = m.cluster.id, .stats = sampleAt(second, 40)});
    if (i % 10'000 == 0) {
      points = 0;
      for (const auto& [name, list] : m.history) points += list.size();
      std::printf("monitor_frame: after %6d refreshes: RSS %ld KiB, %zu history points\n", i,
                  rssKiB(), points);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  rssAfterRefreshes();
  return 0;
}

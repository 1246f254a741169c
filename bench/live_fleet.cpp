// The live fleet view at fleet size: 200 nodes spread over 8 of our agents
// on 127.0.0.1 (TLS), each node with 24 h of 30-second history. Wall time
// and CPU of one collection (the first reads every history file, the next
// finds them unchanged), against the goal ceil(200 / 16) x (0.7 s + two
// median reads) + 1 s; then the view with sorting at 200x60 (goal: at most
// 1 ms a frame). Prints the figures; never fails a test run.
#include <fmt/format.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "history/network_store.h"
#include "monitor/frame.h"
#include "monitor/live_fleet.h"
#include "support/agent_fixture.h"
#include "support/node_record.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

// Each stage of main sets up the next: agents start, the registry points nodes at them, the
// histories are written, and only then is the store attached to the service and anything
// collected. Two calls of collect share one history cache, so their order decides which figures
// are the cold ones. The cold run's rows then fill a hand-built model for the drawing loop, which
// is timed apart from collection.
constexpr int kNodes = 200;
constexpr int kAgents = 8;
constexpr int kHistoryLines = 24 * 60 * 2;  // 24 h of 30 s samples

// User plus system time of this process with all its threads, so with parallel workers the CPU
// figure can exceed the wall time. Child processes are not counted.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  std::size_t rows = 0;
  std::size_t reachable = 0;
  std::size_t with_p95 = 0;
};

// The row counts are taken after both clocks are read, so they cost the figures nothing. A null
// rows drops the entries.
Run collect(cluster::Service& svc, monitor::LiveHistoryCache& cache,
            std::vector<monitor::LiveClusterStat>* rows) {
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto msg = monitor::collectLiveFleet(base::Context::background(), svc, cache, nullptr);
  // Braced initialisers run in order, so the wall clock is read before the CPU clock.
  Run r{.wall_ms = ms(Clock::now() - t0), .cpu_ms = (cpuSeconds() - cpu0) * 1000};
  r.rows = msg.entries.size();
  for (const auto& e : msg.entries) {
    r.reachable += e.reachable;
    r.with_p95 += e.p95_mbps > 0;
  }
  // Must follow the loop and the size above, since the move gives the entries away.
  if (rows) *rows = std::move(msg.entries);
  return r;
}

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  std::vector<std::unique_ptr<testing::AgentProcess>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<testing::AgentProcess>());
    if (!agents.back()->failure().empty()) {
      std::printf("live_fleet: agent did not start: %s\n", agents.back()->failure().c_str());
      return 0;
    }
  }
  testing::TempDir home;
  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < kNodes; ++i) {
    auto c = testing::loopbackNode(fmt::format("clu_{:03}", i), fmt::format("node-{:03}", i));
    // Round robin: nodes 0, 8, 16 and so on share agent 0, which gives each agent 25 nodes.
    c.agent = testing::agentRecordFor(*agents[static_cast<std::size_t>(i % kAgents)]);
    reg.clusters.push_back(c);
  }
  reg.active_cluster_id = reg.clusters.front().id;
  cluster::Service svc(cluster::Store::NewStore(home.file("data/clusters.enc")).value());
  if (!svc.store()->Replace(reg)) {
    std::printf("live_fleet: saving the registry failed\n");
    return 0;
  }
  auto store = std::make_shared<history::NetworkStore>(
      history::NetworkStore::NewNetworkStore(svc.DataDir()));
  // 2880 x 30 - 30 = 86,370 s back, so sample 2879 falls on the time read here and the oldest lies
  // 30 s inside the 24 hours. The samples then age by however long the writing takes.
  const base::Time first = svc.now().add(-std::chrono::seconds(kHistoryLines * 30 - 30));
  const auto w0 = Clock::now();
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = fmt::format("clu_{:03}", i);
    for (int n = 0; n < kHistoryLines; ++n) {
      // Rates run from 0 to 148.5 in steps of 1.5, and 100 samples in a row hit each step once
      // because 7 and 100 share no factor. Node 3, sample 20: 143 % 100 = 43, so 64.5 received and
      // 32.25 sent.
      const double r = (n * 7 + i) % 100 * 1.5;
      (void)store->Append(id, {first.add(std::chrono::seconds(std::int64_t{n} * 30)),
                               {{"lo", 1, 1}, {"eth0", r, r / 2}, {"docker0", 9, 9}}});
    }
  }
  const double write_ms = ms(Clock::now() - w0);
  svc.AttachNetworkStore(store);

  // One agent read, as the collection makes them.
  std::vector<double> reads;
  for (int i = 0; i < 21; ++i) {
    // Made anew for each read, because the time limit runs from its creation.
    auto ctx = base::Context::withTimeout(base::Context::background(), monitor::kLiveCallLimit);
    const auto t0 = Clock::now();
    auto s = svc.AgentStatsTyped(ctx, fmt::format("clu_{:03}", i % kNodes));
    // Recorded before the result is checked, so a failed read still counts in the median.
    reads.push_back(ms(Clock::now() - t0));
    if (!s) std::printf("  read failed: %s\n", s.error().message().c_str());
  }
  const double read_ms = bench::median(reads);
  // The casts keep the fraction: 200 / 16 = 12.5 rounds up to 13 turns, where integer division
  // would give 12. With a 10 ms read the goal is 13 x 720 + 1000 = 10,360 ms.
  const double goal_ms =
      std::ceil(double(kNodes) / double(monitor::kLiveMaxWorkers)) * (700 + 2 * read_ms) + 1000;

  auto cache = monitor::newLiveHistoryCache();
  std::vector<monitor::LiveClusterStat> rows;
  const Run cold = collect(svc, *cache, &rows);
  const Run warm = collect(svc, *cache, nullptr);

  monitor::MonitorModel m;
  m.svc = &svc;
  // Holds svc by reference, which is sound because svc is declared before the model and so
  // outlives it.
  m.now = [&svc] { return svc.now(); };
  m.has_cluster = true;
  m.cluster = reg.clusters.front();
  m.view = monitor::View::live;
  m.width = 200;
  m.height = 60;
  m.live.entries = rows;
  m.live.sort = 2;
  m.live.pinned = {"clu_150", "clu_007"};
  m.live.cursor = 3;
  std::vector<double> body, frame;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    auto text = monitor::renderLiveDashboard(m, 198);
    body.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto whole = monitor::view(m);
    frame.push_back(ms(Clock::now() - t0));
    if (text.empty() || whole.empty()) std::printf("  empty frame\n");
  }

  std::printf("live fleet: %d nodes over %d agents (TLS), %d history lines each (%.0f ms to write)\n",
              kNodes, kAgents, kHistoryLines, write_ms);
  std::printf("  one agent read (median of %zu)        %8.1f ms\n", reads.size(), read_ms);
  // Both pairs deduce to the same type, with the label as a plain C string, which the list and the
  // %s below need.
  for (const auto& [name, r] : {std::pair{"collection, history read", cold},
                                std::pair{"collection, history unchanged", warm}}) {
    std::printf("  %-36s %8.1f ms wall, %7.1f ms CPU  (%zu rows, %zu reachable, %zu with P95)\n",
                name, r.wall_ms, r.cpu_ms, r.rows, r.reachable, r.with_p95);
  }
  std::printf("  goal: ceil(%d/16) x (700 + 2 x %.1f) + 1000 = %.0f ms\n", kNodes, read_ms, goal_ms);
  std::printf("  view with sorting at 200x60 (median)   %8.3f ms  (whole frame %.3f ms; goal 1 ms)\n",
              bench::median(body), bench::median(frame));
  return 0;
}

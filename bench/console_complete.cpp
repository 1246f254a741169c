// Tab completion of node names in the console with 200 nodes: each Tab
// after `cluster use ` reads the registry (decryption included) and lists
// the names (goal: at most 5 ms). Prints the figures; never fails.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "cluster/normalize.h"
#include "cluster/service.h"
#include "monitor/console_editor.h"
#include "monitor/model.h"
#include "support/node_record.h"
#include "support/temp_dir.h"

using namespace tarvik;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 200;
constexpr int kRuns = 50;

}  // namespace

int main() {
  testing::TempDir dir;
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  const std::string config = dir.file("data/clusters.enc");
  cluster::Registry reg = cluster::newRegistry();
  // Names run from node-000 to node-199, so all of them match both lines typed below.
  for (int i = 0; i < kNodes; ++i) {
    reg.clusters.push_back(testing::loopbackNode(fmt::format("clu_{:03}", i),
                                                 fmt::format("node-{:03}", i)));
  }
  auto store = cluster::Store::NewStore(config);
  if (!store || !store->Save(reg)) {
    std::printf("console_complete: could not write the registry\n");
    return 0;
  }
  cluster::Service svc(std::move(*store), std::make_shared<base::SystemClock>());
  monitor::MonitorModel m;
  // The model holds a plain pointer to the service, which must outlive it; declaring `svc` first
  // ensures that.
  m.svc = &svc;
  m.term_mode = true;

  // The first line has no name typed yet, the second the longest prefix common to all the names,
  // as the next digit is 0 or 1. Neither can be completed to a single node.
  for (const std::string line : {"cluster use ", "cluster use node-"}) {
    std::vector<double> times;
    std::size_t suggested = 0;
    std::string result;
    for (int i = 0; i < kRuns; ++i) {
      // Completion works on the model in place, so each run restores the typed text, puts the
      // cursor at its end (12 for `cluster use `) and empties the output. Without this, later runs
      // would start from an earlier result.
      m.term_lines.clear();
      m.term_partial = line;
      m.term_cursor = static_cast<int>(line.size());
      const auto t0 = Clock::now();
      monitor::consoleAutocomplete(m);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      suggested = m.term_lines.empty() ? 0 : m.term_lines.back().size();
      result = m.term_partial;
    }
    // Sorting puts the slowest run last and lets the middle be read by index: with 50 runs that is
    // times[25], the upper of the two middle values.
    std::sort(times.begin(), times.end());
    std::printf("console_complete: Tab after `%s` with %d nodes (registry read included): median "
                "%.2f ms, max %.2f ms (%d runs, goal <= 5 ms); line `%s`, suggestions %zu bytes\n",
                line.c_str(), kNodes, times[times.size() / 2], times.back(), kRuns, result.c_str(),
                suggested);
  }
  return 0;
}

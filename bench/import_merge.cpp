// Whole-process wall time of `tarvik config import` of one bundle of 50,000
// nodes, all new to the registry they go into: merged into an empty
// registry, and with --replace. A merge tests each new node's id against
// the ids already taken, so it should grow with the node count as the
// replace does: the goal is a merge within 1.5 times the replace.
// Prints its figures; never fails a test run.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/node_record.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kNodes = 50000;
constexpr int kRounds = 3;
constexpr const char* kPassphrase = "walnut-orbit-crane";

[[nodiscard]] bool seed(const std::string& config) {
  cluster::Registry reg = cluster::newRegistry();
  reg.clusters.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    cluster::Cluster c =
        testing::loopbackNode(cluster::newClusterID(), "node-" + std::to_string(i));
    c.host = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256);
    c.tags = {"prod", "rack-" + std::to_string(i % 40)};
    reg.clusters.push_back(std::move(c));
  }
  reg.active_cluster_id = reg.clusters.front().id;
  auto store = cluster::Store::NewStore(config);
  return store && store->Save(reg);
}

// One import into a fresh HOME; its wall time in ms, or a negative value
// when tarvik failed.
double timedImport(const std::string& bundle, bool replace) {
  bench::TarvikHome home;
  std::vector<std::string> args = {"config", "import", bundle, "--password", kPassphrase};
  if (replace) args.push_back("--replace");
  const auto t0 = Clock::now();
  auto r = home.run(args);
  const double took = ms(Clock::now() - t0);
  if (r.code != 0) {
    std::printf("import_merge: import%s failed (exit %d): %s", replace ? " --replace" : "", r.code,
                r.err.c_str());
    return -1;
  }
  return took;
}

}  // namespace

int main() {
  // The master key must land beside the registry, where the child looks.
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  bench::TarvikHome source;
  if (!seed(source.home.file("data/clusters.enc"))) {
    std::printf("import_merge: saving the registry failed\n");
    return 0;
  }
  const std::string bundle = source.home.file("bundle.enc");
  if (auto r = source.run({"config", "export", "--out", bundle, "--password", kPassphrase});
      r.code != 0) {
    std::printf("import_merge: export failed (exit %d): %s", r.code, r.err.c_str());
    return 0;
  }
  // Taken in turn, so both sides see the machine alike; medians.
  std::vector<double> merge, replace;
  for (int i = 0; i < kRounds; ++i) {
    const double m = timedImport(bundle, false);
    const double r = timedImport(bundle, true);
    if (m < 0 || r < 0) return 0;
    merge.push_back(m);
    replace.push_back(r);
  }
  const double merge_ms = median(merge), replace_ms = median(replace);
  std::printf("import_merge: config import of %d new nodes, whole process (medians of %d)\n",
              kNodes, kRounds);
  std::printf("  merge:     %.0f ms\n", merge_ms);
  std::printf("  --replace: %.0f ms\n", replace_ms);
  std::printf("  merge / replace: %.2f (goal <= 1.5)\n", merge_ms / replace_ms);
  return 0;
}

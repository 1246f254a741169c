// One sustained-network evaluation of the bot over 100 nodes, each with an
// hour of 30-second samples on 40 interfaces, in-process, beside a Python
// json loop that makes the same window check and percentile over the same
// files. Prints both times, their ratio and the alerts of both; one run
// each; never fails a test run.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "bot/net_alerts.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "cluster/store.h"
#include "support/node_record.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

constexpr int kNodes = 100;
constexpr int kIfaces = 40;
constexpr int kSamples = 120;  // an hour at one every 30 s
constexpr int kStepSeconds = 30;
constexpr double kThreshold = 100;

// Every third interface dips below the threshold once; the others stay
// above it and alert.
double rate(int node, int iface, int k) {
  if (iface % 3 == 0 && k == kSamples / 2) return 50;
  return 120 + (node * 7 + iface * 13 + k * 11) % 200;
}

bool seed(const std::string& config, const std::string& data, base::Time now) {
  cluster::Registry reg = cluster::newRegistry();
  auto history = history::NetworkStore::NewNetworkStore(data);
  for (int n = 0; n < kNodes; ++n) {
    cluster::Cluster c = testing::loopbackNode(fmt::format("clu_{:04}", n), fmt::format("node-{:03}", n));
    c.alerts.net_sustain_enabled = true;
    c.alerts.net_sustain_mbps = kThreshold;
    c.alerts.net_sustain_minutes = 60;
    reg.clusters.push_back(c);
    // Samples from 59.5 minutes ago to now.
    for (int k = 0; k < kSamples; ++k) {
      history::NetworkSnapshot s{
          .timestamp =
              now.add(-std::chrono::seconds(std::int64_t{kSamples - 1 - k} * kStepSeconds)),
          .interfaces = {}};
      for (int i = 0; i < kIfaces; ++i) {
        s.interfaces.push_back({.interface = fmt::format("eth{}", i),
                                .rx_mbps = rate(n, i, k),
                                .tx_mbps = rate(n, i, k) / 3});
      }
      if (!history.Append(c.id, std::move(s))) return false;
    }
  }
  auto store = cluster::Store::NewStore(config);
  return store && store->Save(reg);
}

// The same evaluation: the window since argv[2] (Unix seconds), the 0.9
// span, every point at or above the threshold, the p95 by linear
// interpolation. Prints the alert count and the sum of their p95s.
constexpr std::string_view kPython = R"py(import json, sys, os, math
from datetime import datetime
files, since, threshold = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
alerts = 0
p95_sum = 0.0
for name in sorted(os.listdir(files)):
    series = {}
    for line in open(os.path.join(files, name)):
        d = json.loads(line)
        at = datetime.fromisoformat(d["timestamp"].replace("Z", "+00:00")).timestamp()
        if at < since:
            continue
        for s in d.get("interfaces") or []:
            iface = s["interface"].strip()
            if iface:
                series.setdefault(iface, []).append((at, max(s["rx_mbps"], s["tx_mbps"])))
    for iface in sorted(series):
        pts = sorted(series[iface])
        if pts[-1][0] - pts[0][0] < 0.9 * 3600:
            continue
        vals = [v for _, v in pts]
        if min(vals) < threshold:
            continue
        vals.sort()
        rank = 0.95 * (len(vals) - 1)
        lo, hi = math.floor(rank), math.ceil(rank)
        frac = rank - lo
        p95 = frac * vals[hi] + (1 - frac) * vals[lo]
        alerts += 1
        p95_sum += float("%.1f" % p95)
print("%d alerts, p95 sum %.1f" % (alerts, p95_sum))
)py";

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::TempDir home;
  const std::string data = home.file("data");
  const std::string config = data + "/clusters.enc";
  const base::Time now = base::Time::fromSystem(std::chrono::system_clock::now()).utc();
  if (!seed(config, data, now)) {
    std::printf("bot_alerts: seeding failed\n");
    return 0;
  }
  auto store = cluster::Store::NewStore(config);
  if (!store) {
    std::printf("bot_alerts: opening the registry failed\n");
    return 0;
  }
  // The evaluation's clock stands at the seeding time, however long the
  // seeding took.
  cluster::Service service(std::move(*store), std::make_shared<base::FixedClock>(now));
  service.AttachNetworkStore(
      std::make_shared<history::NetworkStore>(history::NetworkStore::NewNetworkStore(data)));
  bot::NetAlertState state;
  std::ostringstream log_out;
  bot::LineLog log(log_out);
  int alerts = 0;
  double p95_sum = 0;
  auto t0 = Clock::now();
  bot::evaluateSustainedNetAlerts(service, state, log, [&](const std::string& html) {
    ++alerts;
    // "... p95 <x> · max ..."
    const auto at = html.find("p95 ");
    if (at != std::string::npos) p95_sum += std::atof(html.c_str() + at + 4);
    return true;
  });
  const double ours_ms = ms(Clock::now() - t0);

  { std::ofstream(home.file("sustained.py")) << kPython; }
  const double since = static_cast<double>(now.add(-std::chrono::hours(1)).unix());
  t0 = Clock::now();
  auto py =
      testing::runProcess({"/usr/bin/python3", home.file("sustained.py"), data + "/history/network",
                           fmt::format("{:.0f}", since), fmt::format("{}", kThreshold)});
  const double py_ms = ms(Clock::now() - t0);

  std::printf("bot_alerts: sustained evaluation, %d nodes x %d interfaces x %d samples\n", kNodes,
              kIfaces, kSamples);
  std::printf("  tarvik evaluation   %9.1f ms  %d alerts, p95 sum %.1f\n", ours_ms, alerts,
              p95_sum);
  if (py.code != 0) {
    std::printf("  python3 json loop: failed (exit %d): %s", py.code, py.err.c_str());
    return 0;
  }
  std::printf("  python3 json loop   %9.1f ms  %s", py_ms, py.out.c_str());
  std::printf("  python/tarvik ratio %.1fx (goal >= 10x)\n", ours_ms > 0 ? py_ms / ours_ms : 0);
  if (!log_out.str().empty()) std::printf("  log: %s", log_out.str().c_str());
  return 0;
}

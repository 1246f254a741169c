// The usage view's "u" to the drawn snapshot, in-process on our agent over
// real TLS (the key, the collection of the view's command, its result and
// the frame at 200x60), printed beside the whole `tarvik cluster usage`
// process on the same node and history in the same run. The node has 30
// days of 30-second history of four interfaces; both collect the "live"
// range with the folders under "/". Prints the figures; never fails a test
// run.
#include <cstdio>

#include "bench_util.h"
#include "monitor/frame.h"
#include "monitor/update.h"
#include "monitor/view_usage.h"
#include "support/agent_fixture.h"
#include "usage_node.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

constexpr int kRuns = 5;

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::AgentProcess agent;
  if (!agent.failure().empty()) {
    std::printf("usage_view: agent did not start: %s\n", agent.failure().c_str());
    return 0;
  }
  bench::TarvikHome home;
  auto node = bench::seedUsageNode("usage_view", home.home, agent);
  if (!node) return 0;
  cluster::Service& service = *node->service;

  monitor::MonitorModel m;
  m.svc = &service;
  m.now = [&service] { return service.now(); };
  m.cluster = node->record;
  m.has_cluster = true;
  m.history_range = monitor::defaultHistoryRange(service.now());
  m.width = 200;
  m.height = 60;
  const tui::Key u{.kind = tui::KeyKind::Runes, .runes = "u"};

  std::vector<double> view_ms, cli_ms;
  bool drawn = true;
  // Taken in turns, so neither side gets a warmer page cache or agent.
  for (int run = 0; run < kRuns; ++run) {
    m.view = monitor::View::overview;
    auto t0 = Clock::now();
    auto cmds = monitor::update(m, tui::KeyMsg{u});
    const auto fn = cmds.get(monitor::kCmdFetchUsage).functions();
    if (fn.empty()) {
      std::printf("usage_view: \"u\" started no collection\n");
      return 0;
    }
    (void)monitor::update(m, fn.front()(base::Context::background()));
    const std::string frame = monitor::view(m);
    view_ms.push_back(ms(Clock::now() - t0));
    drawn &= frame.find("Top folders") != std::string::npos;

    t0 = Clock::now();
    auto r = home.run({"cluster", "usage", "--range", "live"});
    cli_ms.push_back(ms(Clock::now() - t0));
    if (r.code != 0) {
      std::printf("usage_view: tarvik cluster usage failed (%d): %s\n", r.code, r.err.c_str());
      return 0;
    }
  }
  std::printf("usage_view (%d history lines, our agent over TLS, folders under /), median of %d\n",
              bench::kUsageHistoryLines, kRuns);
  std::printf("  \"u\" to the drawn snapshot          %8.1f ms%s\n", bench::median(view_ms),
              drawn ? "" : " (a frame lacked the snapshot)");
  std::printf("  tarvik cluster usage --range live  %8.1f ms (whole process)\n",
              bench::median(cli_ms));
  return 0;
}

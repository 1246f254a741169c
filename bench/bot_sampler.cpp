// One pass of the bot's history sampler over 20 nodes on one agent of ours
// (in-process; the nodes' SSH port is closed, so their VM listings fail at
// once), beside 20 `tarvik --json cluster stats <node> --once` processes;
// then the worker process's resident size after 1 and 10 minutes of
// sampling them (TARVIK_BENCH_SAMPLER_MINUTES changes the 10). Prints the
// figures; never fails a test run.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bot/sampler.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "cluster/store.h"
#include "support/agent_fixture.h"
#include "support/fake_bot_api.h"
#include "support/node_record.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kNodes = 20;
constexpr int kPasses = 5;
constexpr const char* kToken = "556:bench-sampler-token";

// Stores twenty nodes that all carry the record of the one running agent, so a pass and the stats
// processes put the same load on the same endpoint. The whole registry goes out in a single Save;
// the result is false when the store can't be opened or the save fails.
bool seed(const std::string& config, const testing::AgentProcess& agent) {
  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < kNodes; ++i) {
    // The zero-padded patterns give clu_07 and node-07 for i = 7. The stats loop in main builds
    // its node names with the same pattern, so a change here must be made there too.
    cluster::Cluster c = testing::loopbackNode(fmt::format("clu_{:02}", i), fmt::format("node-{:02}", i), 1);
    c.agent = testing::agentRecordFor(agent);
    reg.clusters.push_back(c);
  }
  reg.active_cluster_id = "clu_00";
  auto store = cluster::Store::NewStore(config);
  return store && store->Save(reg);
}

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::AgentProcess agent;
  if (!agent.failure().empty()) {
    std::printf("bot_sampler: agent did not start: %s\n", agent.failure().c_str());
    return 0;
  }
  testing::TempDir home;
  const std::string config = home.file("data/clusters.enc");
  if (!seed(config, agent)) {
    std::printf("bot_sampler: saving the registry failed\n");
    return 0;
  }

  std::vector<double> passes;
  {
    // Opened again from disk, so the service works on what seed() saved. The enclosing block
    // destroys the service before the child processes start on the same data directory.
    auto store = cluster::Store::NewStore(config);
    if (!store) return 0;
    cluster::Service service(std::move(*store));
    service.AttachNetworkStore(std::make_shared<history::NetworkStore>(
        history::NetworkStore::NewNetworkStore(service.DataDir())));
    // Kept outside the loop, so whatever one pass leaves in it is there for the next; a fresh
    // object inside the loop would time five first passes instead.
    bot::SamplerStates states;
    std::ostringstream log_out;
    bot::LineLog log(log_out);
    for (int i = 0; i < kPasses; ++i) {
      auto t0 = Clock::now();
      bot::sampleOnce(base::Context::background(), service, states, log);
      passes.push_back(ms(Clock::now() - t0));
    }
    if (!log_out.str().empty()) std::printf("bot_sampler: sampler log: %s", log_out.str().c_str());
  }

  testing::ProcessOptions options;
  options.env = bench::tarvikEnv(home.path(), config);
  const std::string bin = testing::tarvikBinary();
  // One clock runs across all the processes, one after another, because a single sampler pass also
  // covers all the nodes. A pass of 300 ms against 1000 ms for the processes gives a ratio of
  // 0.30. A failed process ends the benchmark, since a partial sum could not be compared.
  auto t0 = Clock::now();
  for (int i = 0; i < kNodes; ++i) {
    auto r = testing::runProcess(
        {bin, "--json", "cluster", "stats", fmt::format("node-{:02}", i), "--once"}, options);
    if (r.code != 0) {
      std::printf("bot_sampler: cluster stats failed: %s", r.err.c_str());
      return 0;
    }
  }
  const double procs_ms = ms(Clock::now() - t0);
  const double pass_ms = median(passes);
  std::printf("bot_sampler: sampler pass over %d nodes  median of %d %.1f ms\n", kNodes, kPasses,
              pass_ms);
  std::printf("bot_sampler: %d stats processes         %.1f ms\n", kNodes, procs_ms);
  std::printf("bot_sampler: pass/processes ratio %.2f (goal <= 0.50)\n",
              procs_ms > 0 ? pass_ms / procs_ms : 0);

  const char* minutes_env = std::getenv("TARVIK_BENCH_SAMPLER_MINUTES");
  // Unset, non-numeric and values up to 1 fall back to 10, while "3" gives 3. The result is
  // therefore at least 2, which leaves a positive second sleep of minutes - 1.
  const int minutes = minutes_env && std::atoi(minutes_env) > 1 ? std::atoi(minutes_env) : 10;
  testing::FakeBotApi server(kToken);
  // Must be in the environment before `bot telegram set` runs, as that command starts the worker
  // that has to reach the local server.
  options.env["TARVIK_TELEGRAM_API_BASE"] = server.base();
  auto set = testing::runProcess(
      {bin, "bot", "telegram", "set", "--token", kToken, "--allow", "42"}, options);
  if (set.code != 0) {
    std::printf("bot_sampler: starting the worker failed: %s", set.err.c_str());
    return 0;
  }
  // Holds until the worker has made contact, so its pid file is read and the first minute begins
  // with a running process.
  server.waitForCalls(1);
  const int pid = std::atoi(testing::readAll(home.file("data/bot/telegram/bot.pid")).c_str());
  std::this_thread::sleep_for(std::chrono::minutes(1));
  const long at_one = bench::procUsage(pid).rss_kib;
  // Sleeps only the remainder, so the second reading falls at `minutes` in total: 1 + 9 for the
  // default of 10.
  std::this_thread::sleep_for(std::chrono::minutes(minutes - 1));
  const long at_end = bench::procUsage(pid).rss_kib;
  (void)testing::runProcess({bin, "bot", "telegram", "disable"}, options);
  std::printf(
      "bot_sampler: worker RSS after 1 min %ld KiB, after %d min %ld KiB, growth %ld KiB (goal <= "
      "1024)\n",
      at_one, minutes, at_end, at_end - at_one);
  return 0;
}

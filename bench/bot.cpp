// Chat commands through the bot worker against whole processes: 1,000
// `cluster show <node>` messages (50-node registry) through the local Bot
// API server, timed from queueing the update to the reply, beside 1,000
// `tarvik cluster show <node>` processes. Also the worker's resident size
// idle and after, and how many connections the server saw. Prints the
// figures; never fails a test run.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/fake_bot_api.h"
#include "support/node_record.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kNodes = 50;
constexpr int kMessages = 1000;
constexpr const char* kToken = "555:bench-token";

// Sorts its own copy, so the caller's samples keep their order. The index rounds down: 1000
// samples give 990, the 991st smallest, and 10 samples give 9, the largest. An empty set yields 0.
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Saves the registry before any tarvik process starts. The ids run from clu_0 and the names from
// node-0, so both loops in main can build a valid name from a number below kNodes.
bool seed(const std::string& config) {
  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < kNodes; ++i) {
    cluster::Cluster c = testing::loopbackNode("clu_" + std::to_string(i), "node-" + std::to_string(i));
    reg.clusters.push_back(c);
  }
  reg.active_cluster_id = "clu_0";
  auto store = cluster::Store::NewStore(config);
  return store && store->Save(reg);
}

}  // namespace

int main() {
  // Must come before seed(): the registry is saved in this process but read by children whose
  // environment drops the same variable.
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::TempDir home;
  const std::string config = home.file("data/clusters.enc");
  if (!seed(config)) {
    std::printf("bot: saving the registry failed\n");
    return 0;
  }
  testing::FakeBotApi server(kToken);
  testing::ProcessOptions options;
  options.env = bench::tarvikEnv(home.path(), config);
  options.env["TARVIK_TELEGRAM_API_BASE"] = server.base();
  const std::string bin = testing::tarvikBinary();
  // The allowed id has to match the 42 given to pushMessage below.
  auto set = testing::runProcess({bin, "bot", "telegram", "set", "--token", kToken, "--allow", "42"}, options);
  if (set.code != 0) {
    std::printf("bot: starting the worker failed: %s", set.err.c_str());
    return 0;
  }
  // The worker has reached the server once by now, so the pid file and the idle figure are read
  // from a running worker.
  server.waitForCalls(1);
  const int pid = std::atoi(testing::readAll(home.file("data/bot/telegram/bot.pid")).c_str());
  const long idle = bench::procUsage(pid).rss_kib;

  std::vector<double> chat;
  for (int i = 0; i < kMessages; ++i) {
    auto t0 = Clock::now();
    server.pushMessage(42, 42, "cluster show node-" + std::to_string(i % kNodes));
    // The count is cumulative, so round i waits for i + 1 replies and only one message is under
    // way at a time. On a missing reply the loop ends without recording a sample, and the figures
    // cover the rounds before it.
    auto sent = server.waitForSent(static_cast<std::size_t>(i + 1));
    if (sent.size() < static_cast<std::size_t>(i + 1)) {
      std::printf("bot: no reply to message %d\n", i + 1);
      break;
    }
    chat.push_back(ms(Clock::now() - t0));
  }
  // Read before the bot is disabled, since /proc has no entry for a process that has ended.
  const long after = bench::procUsage(pid).rss_kib;
  const std::size_t connections = server.connections();
  (void)testing::runProcess({bin, "bot", "telegram", "disable"}, options);

  std::vector<double> procs;
  for (int i = 0; i < kMessages; ++i) {
    auto t0 = Clock::now();
    auto r = testing::runProcess({bin, "cluster", "show", "node-" + std::to_string(i % kNodes)}, options);
    // Recorded before the exit code is checked, so a failing last run still counts here, unlike in
    // the chat loop.
    procs.push_back(ms(Clock::now() - t0));
    if (r.code != 0) {
      std::printf("bot: cluster show failed: %s", r.err.c_str());
      break;
    }
  }
  const double chat_med = median(chat), proc_med = median(procs);
  std::printf("bot: %zu chat commands  median %.2f ms  p99 %.2f ms\n", chat.size(), chat_med, p99(chat));
  std::printf("bot: %zu processes      median %.2f ms  p99 %.2f ms\n", procs.size(), proc_med, p99(procs));
  // With medians of 2 ms and 5 ms this prints 0.40; a zero process median prints 0 instead of
  // dividing.
  std::printf("bot: chat/process median ratio %.2f (goal <= 0.50)\n", proc_med > 0 ? chat_med / proc_med : 0);
  std::printf("bot: worker RSS idle %ld KiB, after %ld KiB, growth %ld KiB (goal <= 2048)\n", idle, after,
              after - idle);
  std::printf("bot: connections seen by the server: %zu (goal 1)\n", connections);
  return 0;
}

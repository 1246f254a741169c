// The bot's traffic and graph replies against whole processes: 20 `traffic`
// and 20 `graph` messages through the local Bot API server for a node with
// 30 days of 30-second samples on 40 interfaces and our agent over TLS,
// each timed from queueing the update to the reply, beside 20 `tarvik
// cluster traffic` and 20 `tarvik cluster graph` processes on the same
// data. Prints the medians and their ratios; never fails a test run.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "history_data.h"
#include "support/agent_fixture.h"
#include "support/fake_bot_api.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kRequests = 20;
constexpr const char* kToken = "556:bench-token";
constexpr const char* kNode = "edge-1";
constexpr std::string_view kId = "clu_0123456789abcdef";

bool seed(const std::string& config, const testing::AgentProcess& agent) {
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c{
      .id = std::string(kId), .name = kNode, .host = "127.0.0.1", .port = 22, .user = "ops"};
  c.auth_method = "key";
  c.agent = testing::agentRecordFor(agent);
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  auto store = cluster::Store::NewStore(config);
  return store && store->Save(reg);
}

// Each message's time to its reply; stops at the first missing or red one.
std::vector<double> chat(testing::FakeBotApi& server, const std::string& text, const char* method) {
  std::vector<double> times;
  for (int i = 0; i < kRequests; ++i) {
    const std::size_t before = server.sent().size();
    auto t0 = Clock::now();
    server.pushMessage(42, 42, text);
    auto sent = server.waitForSent(before + 1, std::chrono::seconds(120));
    if (sent.size() <= before || sent[before].method != method) {
      std::printf("bot_replies: %s: %s\n", text.c_str(),
                  sent.size() <= before ? "no reply" : sent[before].text.c_str());
      break;
    }
    times.push_back(ms(Clock::now() - t0));
  }
  return times;
}

std::vector<double> processes(const std::vector<std::string>& args,
                              const testing::ProcessOptions& options) {
  std::vector<double> times;
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = Clock::now();
    auto r = testing::runProcess(args, options);
    if (r.code != 0) {
      std::printf("bot_replies: %s failed: %s", args[2].c_str(), r.err.c_str());
      break;
    }
    times.push_back(ms(Clock::now() - t0));
  }
  return times;
}

void report(const char* what, const std::vector<double>& bot, const std::vector<double>& procs) {
  const double b = median(bot), p = median(procs);
  std::printf(
      "  %-8s bot %2zu x median %8.1f ms   process %2zu x median %8.1f ms   ratio %.2fx (goal <= "
      "1x)\n",
      what, bot.size(), b, procs.size(), p, p > 0 ? b / p : 0);
}

}  // namespace

int main() {
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::AgentProcess agent;
  if (!agent.failure().empty()) {
    std::printf("bot_replies: agent did not start: %s\n", agent.failure().c_str());
    return 0;
  }
  testing::TempDir home;
  const std::string config = home.file("data/clusters.enc");
  if (!seed(config, agent) ||
      !bench::writeBenchHistory(history::NetworkStore::NewNetworkStore(home.file("data")), kId)) {
    std::printf("bot_replies: seeding the registry or the history failed\n");
    return 0;
  }
  testing::FakeBotApi server(kToken);
  testing::ProcessOptions options;
  options.env = bench::tarvikEnv(home.path(), config);
  options.env["TARVIK_TELEGRAM_API_BASE"] = server.base();
  options.cwd = home.path();
  const std::string bin = testing::tarvikBinary();
  auto set = testing::runProcess(
      {bin, "bot", "telegram", "set", "--token", kToken, "--allow", "42"}, options);
  if (set.code != 0) {
    std::printf("bot_replies: starting the worker failed: %s", set.err.c_str());
    return 0;
  }
  server.waitForCalls(1);
  const std::string node(kNode);
  auto bot_traffic = chat(server, "traffic " + node + " 1mo", "sendMessage");
  auto bot_graph = chat(server, "graph " + node + " 1mo", "sendPhoto");
  (void)testing::runProcess({bin, "bot", "telegram", "disable"}, options);

  // Options first: a node word ends the options of these commands.
  auto proc_traffic = processes({bin, "cluster", "traffic", "--range", "1mo", node}, options);
  auto proc_graph = processes(
      {bin, "cluster", "graph", "--range", "1mo", "--out", home.file("graph.png"), node}, options);
  std::printf("bot_replies (%d samples x %d interfaces, range 1mo, our agent over TLS)\n",
              bench::kHistoryLines, bench::kHistoryInterfaces);
  report("traffic", bot_traffic, proc_traffic);
  report("graph", bot_graph, proc_graph);
  return 0;
}

// The usage benchmarks' node: "edge-1" (clu_a), active, on our agent over
// TLS, in a registry of its own under `home`, with 30 days of 30-second
// network history of four interfaces attached to the service.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cluster/normalize.h"
#include "cluster/service.h"
#include "history/network_store.h"
#include "support/agent_fixture.h"
#include "support/temp_dir.h"

namespace tarvik::bench {

inline constexpr int kUsageHistoryLines = 86'400;
inline constexpr int kUsageHistoryStepSeconds = 30;

struct UsageNode {
  cluster::Cluster record;
  std::unique_ptr<cluster::Service> service;
};

// Null, with the reason printed after `name`, when the registry cannot be
// saved.
inline std::unique_ptr<UsageNode> seedUsageNode(const char* name, const testing::TempDir& home,
                                                const testing::AgentProcess& agent) {
  auto node = std::make_unique<UsageNode>();
  cluster::Registry reg = cluster::newRegistry();
  node->record = {.id = "clu_a", .name = "edge-1", .host = "127.0.0.1", .port = 22, .user = "ops"};
  node->record.auth_method = "key";
  node->record.agent = testing::agentRecordFor(agent);
  reg.clusters.push_back(node->record);
  reg.active_cluster_id = node->record.id;
  node->service = std::make_unique<cluster::Service>(
      cluster::Store::NewStore(home.file("data/clusters.enc")).value());
  if (!node->service->store()->Replace(reg)) {
    std::printf("%s: saving the registry failed\n", name);
    return nullptr;
  }
  auto history = std::make_shared<history::NetworkStore>(
      history::NetworkStore::NewNetworkStore(home.file("data")));
  const base::Time first = node->service->now().add(-std::chrono::seconds(
      std::int64_t{kUsageHistoryLines} * kUsageHistoryStepSeconds - 60));
  for (int n = 0; n < kUsageHistoryLines; ++n) {
    const double r = (n % 100) * 1.5;
    (void)history->Append(
        "clu_a", {first.add(std::chrono::seconds(std::int64_t{n} * kUsageHistoryStepSeconds)),
                  {{"lo", 1, 1}, {"eth0", r, r / 2}, {"eth1", 1, 2}, {"docker0", 9, 9}}});
  }
  node->service->AttachNetworkStore(history);
  return node;
}

}  // namespace tarvik::bench

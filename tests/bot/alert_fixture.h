// A Service on a registry in a temporary directory with one node "web"
// (id clu_web), a fixed clock and a network history store, and a sink
// that keeps the alerts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bot/alert_send.h"
#include "bot/worker.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "history/network_store.h"
#include "support/node_record.h"
#include "support/temp_dir.h"

namespace tarvik::bot {

class AlertTest : public ::testing::Test {
 protected:
  AlertTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        clock_(std::make_shared<base::FixedClock>(base::Time::fromCivil(2026, 12, 15, 12, 0, 0))),
        service_(cluster::Store::NewStore(tmp_.file("data/clusters.enc")).value(), clock_),
        store_(std::make_shared<history::NetworkStore>(
            history::NetworkStore::NewNetworkStore(service_.DataDir()))) {
    service_.AttachNetworkStore(store_);
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster c = testing::loopbackNode("clu_web", "web");
    reg.clusters.push_back(c);
    EXPECT_TRUE(service_.store()->Replace(reg));
  }

  base::Time now() const { return clock_->now(); }
  AlertSink sink() {
    return [this](const std::string& html) {
      sent_.push_back(html);
      return true;
    };
  }
  // The alerts sent since the last call.
  std::vector<std::string> takeSent() { return std::exchange(sent_, {}); }

  tarvik::testing::TempDir tmp_;
  tarvik::testing::ScopedEnv no_key_;
  std::shared_ptr<base::FixedClock> clock_;
  cluster::Service service_;
  std::shared_ptr<history::NetworkStore> store_;
  std::ostringstream log_out_;
  LineLog log_{log_out_};
  std::vector<std::string> sent_;
};

}  // namespace tarvik::bot

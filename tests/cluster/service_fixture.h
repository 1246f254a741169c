// A Service on a registry in a temporary directory, with a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include "cluster/normalize.h"
#include "cluster/service.h"
#include "support/node_record.h"
#include "support/temp_dir.h"

namespace tarvik::cluster {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        clock_(std::make_shared<base::FixedClock>(Time::fromCivil(2026, 12, 15, 8, 30, 0, 250000000))),
        service_(Store::NewStore(tmp_.file("cfg/clusters.enc")).value(), clock_) {}

  // Saves a registry holding nodes with these names (ids clu_<index>).
  void seed(std::initializer_list<const char*> names, std::string active = "") {
    Registry reg = newRegistry();
    int i = 0;
    for (const char* name : names) {
      Cluster c = testing::loopbackNode("clu_" + std::to_string(i++), name);
      c.created_at = c.updated_at = Time::fromCivil(2026, 1, 1, 0, 0, 0);
      reg.clusters.push_back(c);
    }
    reg.active_cluster_id = std::move(active);
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  Registry stored() { return service_.load().value(); }

  tarvik::testing::TempDir tmp_;
  tarvik::testing::ScopedEnv no_key_;
  std::shared_ptr<base::FixedClock> clock_;
  Service service_;
};

}  // namespace tarvik::cluster

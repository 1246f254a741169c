// Runs the built executable against a registry in a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/agent_fixture.h"
#include "support/node_record.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvik {

using testing::agentRecordFor;

class E2ETest : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  // `started` gets the pid of the running program (see ProcessOptions).
  testing::ProcessResult run(std::vector<std::string> args, const Env& env = {},
                             const std::string& cwd = "", std::function<void(pid_t)> started = {}) {
    args.insert(args.begin(), testing::tarvikBinary());
    testing::ProcessOptions options = processOptions(env, cwd);
    options.started = std::move(started);
    return testing::runProcess(args, options);
  }
  // A command line and what it must print on its error stream: taken (exit
  // 0) when that is empty, otherwise refused (exit 1) with nothing printed.
  struct RefusalCase {
    std::vector<std::string> args;
    std::string err;
  };
  void expectRefusals(std::span<const RefusalCase> cases) {
    for (const RefusalCase& c : cases) {
      const std::string what = ::testing::PrintToString(c.args).substr(0, 120);
      auto r = run(c.args);
      if (c.err.empty()) {
        EXPECT_EQ(r.code, 0) << what << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 1) << what;
      EXPECT_EQ(r.err, c.err) << what;
      EXPECT_EQ(r.out, "") << what;
    }
  }
  // The environment (and directory) `run` gives the executable.
  testing::ProcessOptions processOptions(const Env& env = {}, const std::string& cwd = "") const {
    testing::ProcessOptions options;
    options.cwd = cwd;
    options.env = {{"HOME", home_.path()},   {"XDG_CONFIG_HOME", std::nullopt},
                   {"TARVIK_CONFIG", config()}, {"TARVIK_MASTER_KEY", std::nullopt},
                   {"TZ", "UTC"},            {"NO_COLOR", "1"}};
    for (const auto& [k, v] : env) options.env[k] = v;
    return options;
  }
  std::string config() const { return home_.file("data/clusters.enc"); }
  cluster::Store store() const { return cluster::Store::NewStore(config()).value(); }

  // Saves a registry with nodes of these names (ids clu_<index>), the first
  // one active.
  void seed(std::initializer_list<const char*> names) {
    cluster::Registry reg = cluster::newRegistry();
    int i = 0;
    for (const char* name : names) {
      cluster::Cluster c = testing::loopbackNode("clu_" + std::to_string(i++), name);
      reg.clusters.push_back(c);
    }
    if (!reg.clusters.empty()) reg.active_cluster_id = reg.clusters.front().id;
    ASSERT_TRUE(store().Save(reg));
  }

  testing::TempDir home_;
};

}  // namespace tarvik

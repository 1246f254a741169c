// A Service whose registry holds one node pointing at a test agent.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/time.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "crypto/crypto.h"
#include "support/agent_fixture.h"
#include "support/node_record.h"
#include "support/temp_dir.h"

namespace tarvik::cluster {

// Closes a test's socket with a reset, so that thousands of connections
// leave no TIME_WAIT behind on either side.
inline void abortClose(int fd) {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd);
}

// The SHA-256 of a certificate's DER as lower-case hex without colons.
inline std::string fingerprintOf(const std::string& der) {
  return base::hexEncode(crypto::asText(crypto::sha256(der)));
}

class AgentServiceHarness {
 public:
  AgentServiceHarness()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        clock_(std::make_shared<base::FixedClock>(Time::fromCivil(2026, 12, 15, 8, 30, 0))),
        service_(Store::NewStore(tmp_.file("cfg/clusters.enc")).value(), clock_) {}

  // A node "n1" (id clu_1) whose agent settings come from `agent`.
  static Cluster nodeFor(const testing::AgentProcess& agent) {
    Cluster c = testing::loopbackNode("clu_1", "n1");
    c.transport = "direct";
    c.agent.installed = true;
    c.agent.port = agent.port();
    c.agent.token = agent.options().token;
    c.agent.request_secret = agent.options().request_secret;
    c.agent.tls_enabled = agent.options().tls;
    if (agent.options().tls) c.agent.tls_fingerprint = fingerprintOf(agent.certDer());
    return c;
  }

  void save(const Cluster& c) {
    Registry reg = newRegistry();
    reg.clusters.push_back(c);
    reg.active_cluster_id = c.id;
    ASSERT_TRUE(service_.store()->Replace(reg));
  }

  Service& service() { return service_; }
  Time now() const { return clock_->now(); }

 private:
  testing::TempDir tmp_;
  testing::ScopedEnv no_key_;
  std::shared_ptr<base::FixedClock> clock_;
  Service service_;
};

}  // namespace tarvik::cluster

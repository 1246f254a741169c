// Our node agent as a real peer: a fresh Ed25519 certificate and PKCS#8 key
// made with the openssl tool, an agent.json, and the built tarvik-agent
// listening on a free port of 127.0.0.1 (or the address it is given),
// stopped by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "cluster/model.h"
#include "crypto/crypto.h"
#include "support/temp_dir.h"

namespace tarvik::testing {

struct AgentOptions {
  std::string token = "agent-test-token";
  std::string request_secret = "agent-test-secret";
  bool tls = true;
  // The agent's open-file limit (RLIMIT_NOFILE); 0 keeps the test's own.
  int open_files = 0;
  // Where the agent listens; "[::]:0" takes IPv6 peers as well.
  std::string listen_addr = "127.0.0.1:0";
};

// The built tarvik-agent executable.
std::string agentBinary();

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options = {});
  // Stops the agent if it still runs.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Empty when the agent is up; else why it is not.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const AgentOptions& options() const { return options_; }
  // The DER encoding of the agent's certificate (empty without TLS).
  const std::string& certDer() const { return cert_der_; }
  // The agent's combined output so far.
  std::string log() const;

  // Sends TERM and waits (up to 5 s, then KILL). The exit status (or
  // 128 + signal) and how long the agent took to go.
  struct Exit {
    int code = -1;
    std::chrono::milliseconds took{0};
  };
  Exit stop();

 private:
  AgentOptions options_;
  TempDir dir_;
  std::string failure_;
  std::string cert_der_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The agent settings of a node record that reach `agent` over pinned TLS.
inline cluster::AgentInstall agentRecordFor(const AgentProcess& agent) {
  return {.installed = true,
          .port = agent.port(),
          .token = agent.options().token,
          .request_secret = agent.options().request_secret,
          .tls_enabled = true,
          .tls_fingerprint = base::hexEncode(crypto::asText(crypto::sha256(agent.certDer())))};
}

}  // namespace tarvik::testing

// Putting the node agent on a node: the options and result of a
// deployment, the agent's secrets and TLS material, the build targets of a
// node's platform, the local build of the agent, and the files written on
// the node (configuration and start script). The Service operations that
// use them are BootstrapAgent and AdoptAgentAuth (service_deploy.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_writer.h"
#include "cluster/agent_client.h"

namespace tarvik::cluster {

inline constexpr std::int64_t kDefaultAgentPort = 19090;
// The most one deployment may take on its node, from the dial to the
// started agent's first answer.
inline constexpr std::chrono::seconds kDeployLimit{120};
// The most the local build of the agent may take (a first build of the
// static agent on a small machine takes minutes), counted apart.
inline constexpr std::chrono::minutes kAgentBuildLimit{20};

struct BootstrapOptions {
  std::string target;          // node selector; blank: the active node
  std::string password;        // SSH password for this dial; blank: stored settings
  std::string key_passphrase;  // key passphrase for this dial; blank: stored settings
  // "host:port"; blank: the recorded one (and, with port 0, the recorded
  // port), else the default of the node's transport.
  std::string listen;
  std::int64_t port = 0;     // how the agent is reached; 0: the listen address's port
  std::string agent_binary;  // a prebuilt local executable; blank: build locally
  // The node's limit: for the whole deployment, or with a local build,
  // for the steps before it and again for those after it; the build's own
  // limit.
  std::chrono::nanoseconds node_limit = kDeployLimit;
  std::chrono::nanoseconds build_limit = kAgentBuildLimit;
  bool rotate_token = false;  // new token and request secret even when stored
  bool allow_probe_fail = false;
  // When the command is stopped while the node starts the new agent, the
  // start step's result is still awaited, for kStartStepCleanupLimit, so
  // that the record follows the agent that runs. `notice` is told so once,
  // as that wait begins. `hold_second_stop`, taken as the step begins and
  // kept until its result is recorded, lets a second stop signal end that
  // wait (through the context it gives) instead of the process; without it
  // a second signal ends the process as it would anyway.
  std::function<void(std::string_view)> notice;
  std::function<std::shared_ptr<const base::Context>()> hold_second_stop;
};

struct BootstrapResult {
  std::string remote_os;    // `uname -s`, trimmed ("Linux")
  std::string remote_arch;  // `uname -m`, trimmed ("x86_64")
  std::string pid;          // the started agent's process id, as the node printed it
  AgentPingResult agent_ping;
};
[[nodiscard]] base::Status readJson(base::json::Value v, BootstrapResult& out,
                                    std::string_view key);
void writeJson(base::JsonWriter& w, const BootstrapResult& value);

// The build target of a node's `uname -s` and `uname -m` texts: errors
// "unsupported remote OS %q", "unsupported remote architecture %q" quoting
// the text as given.
struct RuntimeTarget {
  std::string os;    // "linux", "darwin"
  std::string arch;  // "amd64", "arm64", "arm", "386"
};
[[nodiscard]] base::Result<RuntimeTarget> mapRuntime(std::string_view uname_s,
                                                     std::string_view uname_m);

// The port of a listen address: 19090 for a blank one; errors "invalid
// listen address %q, expected host:port", "invalid listen port in %q".
[[nodiscard]] base::Result<std::int64_t> parsePortFromListen(std::string_view listen);

// A fresh self-signed Ed25519 certificate for the agent, its PKCS#8 key
// and the certificate's fingerprint (SHA-256 of the DER, lower-case hex).
struct AgentTLSMaterial {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};
[[nodiscard]] base::Result<AgentTLSMaterial> generateAgentTLSMaterial();

// The fingerprint of the first PEM block, which must be a CERTIFICATE:
// "decode remote agent TLS cert: no PEM block found" / "...: unexpected PEM
// type %q". The certificate itself is not parsed.
[[nodiscard]] base::Result<std::string> fingerprintCertPEM(std::string_view pem);

// An agent executable built from ./cmd/tarvik-agent for the target, in a
// fresh temporary directory that `cleanup` removes (idempotent). The build
// is the workstation's work, not the node's: it has a limit of its own
// (`limit`, kAgentBuildLimit unless told), and the end of `ctx` (a stop)
// ends it at once, with the build's whole process group. Each failure
// names the build and --agent-bin as the way round it. The directory
// names the process that made it, and each build first removes the
// directories of builds whose process has ended without removing its own.
struct BuiltAgent {
  std::string path;
  std::function<void()> cleanup;
};
[[nodiscard]] base::Result<BuiltAgent> buildAgentBinary(
    const base::Context& ctx, std::string_view os, std::string_view arch,
    std::chrono::nanoseconds limit = kAgentBuildLimit);

// The limit on the node's steps once the agent is at hand. One deployment
// has one limit, `first`, begun with the dial; only a local build that ran
// (`built`), which is the workstation's time, has the node's `limit`
// counted again from its end, under `ctx`.
[[nodiscard]] base::Context nodeLimitAfterAgent(const base::Context& ctx,
                                                const base::Context& first, bool built,
                                                std::chrono::nanoseconds limit);

// The agent's files under the remote home directory `home`. A deployment
// uploads each installed file to a staged name of its own (stagedPath),
// which only the start step renames into place (agent_deploy_script.h).
struct AgentPaths {
  std::string bin_dir, run_dir, log_dir;
  std::string binary;  // .../bin/tarvik-agent
  std::string cert, key, config, pid_file, log;
  std::string lock;    // .tarvik/deploy.lock: held by one deployment at a time
  std::string result;  // .tarvik/run/deploy.result: the last start step's result line
};
[[nodiscard]] AgentPaths agentPaths(std::string_view home);

// agent.json: the six keys sorted, indented by two spaces, and a line feed.
struct AgentConfigFile {
  std::string listen_addr;
  std::string request_secret;
  std::string tls_cert_path;
  bool tls_enabled = true;
  std::string tls_key_path;
  std::string token;
};
[[nodiscard]] std::string encodeAgentConfig(const AgentConfigFile& config);
// Reads agent.json's keys (others ignored, missing ones empty). The error
// never quotes the file's text: it holds the token.
[[nodiscard]] base::Result<AgentConfigFile> decodeAgentConfig(std::string_view text);

}  // namespace tarvik::cluster

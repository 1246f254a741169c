#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/pause_clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/time.h"
#include "cluster/agent_deploy.h"
#include "cluster/agent_deploy_script.h"
#include "cluster/node_deployment.h"
#include "cluster/normalize.h"
#include "cluster/service.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;
using base::wrap;

namespace {

// Runs a function when the scope ends, whichever way it is left.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

constexpr auto kStartupGrace = std::chrono::seconds(3);
constexpr auto kStartupRetry = std::chrono::milliseconds(200);

std::string defaultListen(const Cluster& c) {
  return normalizeTransport(c.transport) == "ipfabric" ? "127.0.0.1:19090" : "0.0.0.0:19090";
}

// Where the agent listens and the port it is reached on.
struct ListenPlan {
  std::string address;
  std::int64_t port = 0;
};

// A blank listen address keeps the recorded one and, unless a port is
// given, the recorded port: an update moves the agent only when asked to.
Result<ListenPlan> listenPlan(const BootstrapOptions& o, const Cluster& n) {
  ListenPlan plan{.address = std::string(base::trimSpace(o.listen)), .port = o.port};
  const std::string recorded(base::trimSpace(n.agent.listen_address));
  if (plan.address.empty() && !recorded.empty()) {
    plan.address = recorded;
    if (plan.port == 0) plan.port = n.agent.port;
  }
  if (plan.address.empty()) plan.address = defaultListen(n);
  if (plan.port == 0) {
    auto p = parsePortFromListen(plan.address);
    if (!p) return fail(p.error());
    plan.port = *p;
  }
  return plan;
}

struct RemoteRuntime {
  std::string os_text, arch_text;  // as `uname` printed them
  RuntimeTarget target;
};

Result<RemoteRuntime> detectRuntime(const base::Context& d, net::ssh::Client& ssh) {
  // A read that changes nothing: a stop ends it.
  auto uname = runRemoteCommand(d, ssh, "uname -s; uname -m", kStepOutput, RemoteStop::end);
  if (!uname) return fail(wrap("detect remote runtime", uname.error()));
  auto lines = splitNonEmptyLines(*uname);
  if (lines.size() < 2) return fail("unexpected uname output: " + base::quote(*uname));
  auto target = mapRuntime(lines[0], lines[1]);
  if (!target) return fail(target.error());
  return RemoteRuntime{.os_text = lines[0], .arch_text = lines[1], .target = std::move(*target)};
}

// The prebuilt binary the options name, or one built here for the target.
Result<BuiltAgent> localAgent(const base::Context& ctx, const BootstrapOptions& o,
                              const RuntimeTarget& target) {
  if (auto given = base::trimSpace(o.agent_binary); !given.empty()) {
    return BuiltAgent{.path = std::string(given)};
  }
  return buildAgentBinary(ctx, target.os, target.arch, o.build_limit);
}

base::Status checkAgentBinary(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  return fail(
      wrap("agent binary not found", base::pathError("stat", path, ec ? ec.value() : ENOENT)));
}

struct AgentSecrets {
  std::string token, request_secret;
};

// Both are kept as stored (the client signs with the stored bytes) unless
// missing or rotated.
Result<AgentSecrets> agentSecrets(const AgentInstall& stored, bool rotate) {
  AgentSecrets s{.token = stored.token, .request_secret = stored.request_secret};
  if (s.token.empty() || rotate) {
    auto t = randomHex(24);
    if (!t) return fail(t.error());
    s.token = *t;
  }
  if (base::trimSpace(s.request_secret).empty() || rotate) {
    auto r = randomHex(32);
    if (!r) return fail(r.error());
    s.request_secret = *r;
  }
  return s;
}

// Tells why a step under the node's limit `d` failed: its own error,
// unless that limit ended it; then as the tool's own when the tool was
// suspended meanwhile (its limit ran on), else as the node's when the
// connection does not answer a new channel either (a frozen link).
class StepFailure {
 public:
  StepFailure(const base::Context& d, std::chrono::nanoseconds limit, net::ssh::Client& ssh,
              const base::PauseClock& pauses)
      : d_(d), limit_(limit), ssh_(ssh), pauses_(pauses) {}

  // `err` of step `step` ("" when `err` names its step itself).
  base::Error operator()(std::string_view step, const base::Error& err) const {
    base::Error told = step.empty() ? err : wrap(step, err);
    const auto why = d_.err();
    if (!why || !base::is(*why, base::ErrDeadlineExceeded) ||
        !base::is(err, base::ErrDeadlineExceeded) || !d_.deadline()) {
      return told;
    }
    const auto paused = pauses_.pausedSince(*d_.deadline() - limit_);
    if (paused >= std::chrono::seconds(1)) {
      const std::string limit =
          base::formatDuration(std::chrono::round<std::chrono::seconds>(limit_));
      base::Error suspended(fmt::format(
          "{}{}, past its limit for the node ({})", step.empty() ? "" : std::string(step) + ": ",
          base::limitMet("the tool was suspended for", paused).message(), limit));
      suspended.alsoIs(err);
      return suspended;
    }
    if (nodeAnswers(base::Context::background(), ssh_, DeployLimits{}.answer).value_or(true)) {
      return told;
    }
    base::Error silent(told.message() + "; the node stopped answering");
    silent.alsoIs(err);
    return silent;
  }

 private:
  const base::Context& d_;
  std::chrono::nanoseconds limit_;
  net::ssh::Client& ssh_;
  const base::PauseClock& pauses_;
};

// The binary (0700), the certificate, its key and the agent's
// configuration (each 0600) under the deployment's staged names.
base::Status uploadStaged(const base::Context& d, NodeDeployment& held, const AgentPaths& paths,
                          const std::string& binary, const AgentTLSMaterial& tls,
                          const ListenPlan& listen, const AgentSecrets& secrets,
                          const StepFailure& failed) {
  auto file = fileSource(binary);
  if (!file) return fail(wrap("upload agent binary", file.error()));
  if (auto st = held.upload(d, std::move(*file), paths.binary, 0700); !st)
    return fail(failed("upload agent binary", st.error()));
  if (auto st = held.upload(d, bytesSource(tls.cert_pem), paths.cert, 0600); !st)
    return fail(failed("upload agent tls cert", st.error()));
  if (auto st = held.upload(d, bytesSource(tls.key_pem), paths.key, 0600); !st)
    return fail(failed("upload agent tls key", st.error()));
  const std::string config = encodeAgentConfig({.listen_addr = listen.address,
                                                .request_secret = secrets.request_secret,
                                                .tls_cert_path = paths.cert,
                                                .tls_enabled = true,
                                                .tls_key_path = paths.key,
                                                .token = secrets.token});
  if (auto st = held.upload(d, bytesSource(config), paths.config, 0600); !st)
    return fail(failed("upload agent config", st.error()));
  return {};
}

// Why a start step that did not start the new agent failed, and what runs.
// An address the node already uses names the option that picks another.
base::Error stepFailure(const DeployStepResult& step) {
  const std::string busy = step.reason.ends_with("address already in use")
                               ? "; choose another address with --listen <host:port>"
                               : "";
  if (step.end == DeployStepResult::End::restarted) {
    return base::Error(fmt::format("start remote agent: {}{}; the previous agent runs again (pid {})",
                                   step.reason, busy, step.pid));
  }
  return base::Error("start remote agent: " + step.reason + busy);
}

// "<why the context ended>; <what happened>", still the context's error.
base::Error cutShort(const base::Context& d, std::string_view what) {
  const base::Error why = d.err().value_or(base::ErrCanceled);
  base::Error err(fmt::format("{}; {}", why.message(), what));
  err.alsoIs(why);
  return err;
}

// What one deployment puts on the node.
struct DeployFiles {
  const AgentPaths& paths;
  const std::string& binary;  // the local executable
  const AgentTLSMaterial& tls;
  const ListenPlan& listen;
  const AgentSecrets& secrets;
};

// Under the node's deployment lock: the staged uploads and the start step.
// Succeeds only when the new agent runs; every other end is an error that
// says what runs, prefixed by why `d` ended when it did. `hold` gets the
// hold on a second stop (BootstrapOptions), taken as the step begins.
Result<DeployStepResult> deployOnNode(const base::Context& d, net::ssh::Client& ssh,
                                      const DeployFiles& files, std::string_view node,
                                      const NodeDeployment::Redial& redial,
                                      const BootstrapOptions& o, const StepFailure& failed,
                                      std::shared_ptr<const base::Context>& hold) {
  auto held = NodeDeployment::lock(d, ssh, files.paths, files.listen.port);
  if (!held) return fail(failed("", held.error()));
  if (auto st = uploadStaged(d, *held, files.paths, files.binary, files.tls, files.listen,
                             files.secrets, failed);
      !st) {
    // Uploads go to staged names that the lock's release removes: a cut or
    // frozen link here leaves the node as it was, which is worth saying.
    base::Error err(fmt::format("{}; nothing was installed on {}; run the deployment again",
                                st.error().message(), node));
    err.alsoIs(st.error());
    return fail(std::move(err));
  }
  if (o.hold_second_stop) hold = o.hold_second_stop();
  const StartStepAfterStop after{
      .on_wait =
          [&] {
            if (!o.notice || !d.done()) return;
            // Whether the command was stopped or ran out of time, the
            // second stop signal ends this wait: one word for both.
            o.notice(cutShort(d, fmt::format("waiting up to {}s for {} to finish starting the "
                                             "agent (a second interrupt leaves it unrecorded)",
                                             kStartStepCleanupLimit.count(), node))
                         .message());
          },
      .until = hold.get(),
  };
  auto step = held->start(d, redial, after);
  if (!step) {
    if (!held->started()) return fail(step.error());
    if (!d.done() && !base::is(step.error(), ErrStartStepUnsettled)) {
      return fail(wrap("start remote agent", step.error()));
    }
    // Neither connection told the step's result: the record may no longer
    // match what runs.
    std::string why;
    if (!hold || !hold->done()) {
      why = base::is(step.error(), base::ErrDeadlineExceeded) &&
                    !base::is(step.error(), ErrStartStepUnsettled)
                ? fmt::format(" (no result in {}s)", kStartStepCleanupLimit.count())
                : " (" + step.error().message() + ")";
    }
    const std::string what = fmt::format(
        "the agent on {} may have been replaced and is not recorded{}; pin the one that runs with "
        "tarvik cluster agent adopt-auth {}",
        node, why, nodeArgument(node));
    return fail(d.done() ? cutShort(d, what) : base::Error("start remote agent: " + what));
  }
  if (step->end == DeployStepResult::End::started) return step;
  base::Error failure = stepFailure(*step);
  return fail(d.done() ? cutShort(d, failure.message()) : std::move(failure));
}

void recordDeployment(AgentInstall& a, const AgentPaths& paths, const ListenPlan& listen,
                      const AgentSecrets& secrets, const std::string& fingerprint) {
  a.installed = true;
  a.remote_binary = paths.binary;
  a.remote_config = paths.config;
  a.remote_log = paths.log;
  a.remote_pid_file = paths.pid_file;
  a.listen_address = listen.address;
  a.port = listen.port;
  a.token = secrets.token;
  a.request_secret = secrets.request_secret;
  a.tls_enabled = true;
  a.tls_cert_path = paths.cert;
  a.tls_key_path = paths.key;
  a.tls_fingerprint = fingerprint;
}

}  // namespace

// The start script returns as soon as the agent is launched, before it has
// bound its port, so a refused or unanswered first probe is tried again for
// a short while. Any HTTP answer ends the wait.
AgentPingResult Service::probeStartedAgent(const base::Context& ctx, const Cluster& c) {
  const auto give_up = std::chrono::steady_clock::now() + kStartupGrace;
  for (;;) {
    AgentPingResult ping = probeAgent(ctx, c);
    if (ping.reachable || ctx.done() || std::chrono::steady_clock::now() + kStartupRetry >= give_up)
      return ping;
    std::this_thread::sleep_for(kStartupRetry);
  }
}

Result<Cluster> Service::recordAgent(std::string_view id, const AgentInstall& agent) const {
  return updateNodeByID(id, [&](Cluster& c) -> base::Status {
    c.agent = agent;
    return {};
  });
}

Result<Cluster> Service::recordAgentVersion(std::string_view id, std::string_view version) const {
  return updateNodeByID(id, [&](Cluster& c) -> base::Status {
    c.agent.version = std::string(version);
    return {};
  });
}

Result<std::pair<Cluster, AgentPingResult>> Service::recordAndProbeAgent(const base::Context& ctx,
                                                                        Cluster n,
                                                                        bool just_started) {
  auto recorded = recordAgent(n.id, n.agent);
  if (!recorded) return fail(recorded.error());
  n = std::move(*recorded);

  // A pooled tunnel still carries the old credentials.
  CloseTunnelClient(n.id);
  AgentPingResult ping = just_started ? probeStartedAgent(ctx, n) : probeAgent(ctx, n);
  if (auto v = base::trimSpace(ping.version); !v.empty() && v != n.agent.version) {
    n.agent.version = std::string(v);
    // The record stands either way; the next write records the version.
    if (auto again = recordAgentVersion(n.id, n.agent.version)) n = std::move(*again);
  }
  return std::pair{std::move(n), std::move(ping)};
}

// The new agent serves the new certificate: the record follows it even
// when the command was cut short while the start step ran.
base::Error Service::recordCutShort(const base::Context& d, const Cluster& n,
                                    std::string_view pid) {
  CloseTunnelClient(n.id);
  auto recorded = recordAgent(n.id, n.agent);
  if (!recorded) {
    return cutShort(d, fmt::format("the new agent (pid {}) runs on {} but was not recorded ({}); "
                                   "run the deployment again",
                                   pid, n.name, recorded.error().message()));
  }
  return cutShort(d, fmt::format("the new agent (pid {}) runs on {} and is recorded", pid, n.name));
}

Result<Service::BootstrapOutcome> Service::BootstrapAgent(const base::Context& ctx,
                                                          const BootstrapOptions& o) {
  auto node = Get(o.target);
  if (!node) return fail(node.error());
  Cluster n = std::move(*node);
  auto listen = listenPlan(o, n);
  if (!listen) return fail(listen.error());

  // Tells a limit that ran out while the tool was suspended.
  const base::PauseClock pauses;
  // The node's limit covers what the node does, the whole deployment; a
  // local build (a first one can take minutes) has a limit of its own, and
  // once it has run the node's is counted anew for the rest.
  auto first = base::Context::withTimeout(ctx, o.node_limit);
  auto client = dialSSH(first, o.password, o.key_passphrase, n);
  if (!client) return fail(wrap("ssh connect for bootstrap", client.error()));
  OnExit close_client([&] { (*client)->close(); });
  net::ssh::Client& ssh = **client;

  auto runtime = detectRuntime(first, ssh);
  if (!runtime) return fail(runtime.error());
  const bool build_here = base::trimSpace(o.agent_binary).empty();
  auto agent = localAgent(ctx, o, runtime->target);
  if (!agent) return fail(agent.error());
  auto deadline = nodeLimitAfterAgent(ctx, first, build_here, o.node_limit);
  const base::Context& d = deadline;
  OnExit cleanup([&] {
    if (agent->cleanup) agent->cleanup();
  });
  if (auto st = checkAgentBinary(agent->path); !st) return fail(st.error());

  const StepFailure failed(d, o.node_limit, ssh, pauses);
  auto home = remoteHomeDir(d, ssh);
  if (!home) return fail(failed("resolve remote home", home.error()));
  const AgentPaths paths = agentPaths(*home);
  auto secrets = agentSecrets(n.agent, o.rotate_token);
  if (!secrets) return fail(secrets.error());
  auto tls = generateAgentTLSMaterial();
  if (!tls) return fail(wrap("generate agent TLS cert", tls.error()));
  // Kept from the start step until its result is recorded.
  std::shared_ptr<const base::Context> hold;
  auto step = deployOnNode(
      d, ssh, {paths, agent->path, *tls, *listen, *secrets}, n.name,
      [&](const base::Context& c) { return dialSSH(c, o.password, o.key_passphrase, n); }, o,
      failed, hold);
  if (!step) return fail(step.error());

  recordDeployment(n.agent, paths, *listen, *secrets, tls->fingerprint);
  n.agent.version = ExpectedAgentVersion();
  n.agent.last_bootstrap_at = now();
  if (d.done()) return fail(recordCutShort(d, n, step->pid));
  hold.reset();  // the step ended before any stop: a stop from here is an ordinary one
  auto probed = recordAndProbeAgent(ctx, std::move(n), true);
  if (!probed) return fail(probed.error());
  BootstrapResult result{.remote_os = runtime->os_text,
                         .remote_arch = runtime->arch_text,
                         .pid = step->pid,
                         .agent_ping = std::move(probed->second)};
  if (!result.agent_ping.reachable && !o.allow_probe_fail)
    return fail("agent deployed but probe failed: " + result.agent_ping.error);
  return BootstrapOutcome{std::move(probed->first), std::move(result)};
}

Result<Service::AdoptOutcome> Service::AdoptAgentAuth(const base::Context& ctx,
                                                      std::string_view selector) {
  auto node = Get(selector);
  if (!node) return fail(node.error());
  Cluster n = std::move(*node);

  auto client = dialSSH(ctx, "", "", n);
  if (!client) return fail(client.error());
  OnExit close_client([&] { (*client)->close(); });
  net::ssh::Client& ssh = **client;

  std::string config_path(base::trimSpace(n.agent.remote_config));
  if (config_path.empty()) {
    auto home = remoteHomeDir(ctx, ssh);
    if (!home) return fail(wrap("resolve remote home", home.error()));
    config_path = agentPaths(*home).config;
  }
  // Reads that change nothing: a stop ends them.
  auto text =
      runRemoteCommand(ctx, ssh, "cat " + shellQuote(config_path), kStepOutput, RemoteStop::end);
  if (!text) return fail(wrap("read remote agent config", text.error()));
  auto config = decodeAgentConfig(*text);
  if (!config) return fail(wrap("parse remote agent config", config.error()));
  // Taking the node's word here would drop the pin, and over a direct
  // transport send the token in clear from then on.
  if (!config->tls_enabled) {
    return fail(fmt::format(
        "the agent config {} on {} says TLS is off; adopting it would drop the pinned certificate "
        "and send the agent's token unencrypted, so it is not adopted: redeploy the agent with "
        "tarvik cluster bootstrap {}",
        config_path, n.name, nodeArgument(n.name)));
  }
  const std::string token(base::trimSpace(config->token));
  if (token.empty()) return fail("remote agent config has empty token");

  const std::string cert_path(base::trimSpace(config->tls_cert_path));
  if (cert_path.empty()) return fail("remote agent TLS enabled but cert path is empty");
  auto pem =
      runRemoteCommand(ctx, ssh, "cat " + shellQuote(cert_path), kStepOutput, RemoteStop::end);
  if (!pem) return fail(wrap("read remote agent TLS cert", pem.error()));
  auto fingerprint = fingerprintCertPEM(*pem);
  if (!fingerprint) return fail(fingerprint.error());

  AgentInstall& a = n.agent;
  a.installed = true;
  a.version = ExpectedAgentVersion();
  a.remote_config = config_path;
  a.listen_address = config->listen_addr;
  auto port = parsePortFromListen(config->listen_addr);
  a.port = port ? *port : a.port;
  if (a.port == 0) a.port = kDefaultAgentPort;
  a.token = token;
  a.request_secret = std::string(base::trimSpace(config->request_secret));
  a.tls_enabled = true;
  a.tls_cert_path = cert_path;
  a.tls_key_path = std::string(base::trimSpace(config->tls_key_path));
  a.tls_fingerprint = *fingerprint;
  auto probed = recordAndProbeAgent(ctx, std::move(n), false);
  if (!probed) return fail(probed.error());
  return AdoptOutcome{std::move(probed->first), std::move(probed->second)};
}

}  // namespace tarvik::cluster

// The Service's calls to a node's agent. Each call builds its own client
// and closes it on every way out; the node's pooled SSH connection (transport
// ipfabric) outlives the call unless a request through it got no reply.
#include <fmt/format.h>

#include "agentapi/records.h"
#include "agentapi/records_json.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "cluster/agent_client.h"
#include "cluster/agent_versions.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "cluster/transport.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatsTimeout = 8s;
constexpr auto kTopTimeout = 15s;
constexpr auto kPingTimeout = 6s;

// A TCP connection forwarded through the node's SSH connection.
class ChannelStream final : public net::http::ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<net::ssh::Channel> ch) : ch_(std::move(ch)) {}
  ~ChannelStream() override { ch_->close(); }
  base::Result<std::size_t> read(const base::Context& ctx, char* buf, std::size_t n) override {
    return ch_->read(ctx, buf, n);
  }
  base::Status write(const base::Context& ctx, std::string_view data) override {
    return ch_->write(ctx, data);
  }
  void close() override { ch_->close(); }

 private:
  std::shared_ptr<net::ssh::Channel> ch_;
};

bool isIPFabric(const Cluster& c) { return normalizeTransport(c.transport) == kTransportIPFabric; }

base::Error notInstalled() { return base::Error("agent is not installed on this cluster"); }

// One GET of `uri` from the node's agent. A certificate that does not match
// the pin is asked for once more with the node read again from the
// registry: another process of this workstation may have just redeployed
// the agent and recorded its new pin. `target` gets the base URL asked.
base::Result<net::http::Response> agentGet(Service& svc, const base::Context& ctx, Cluster& c,
                                           std::string_view uri, std::chrono::milliseconds timeout,
                                           std::size_t reply_limit, AgentLink* link = nullptr,
                                           std::string* target = nullptr) {
  for (bool reread = false;; reread = true) {
    auto client = svc.newAgentClient(ctx, timeout, c);
    if (!client) return base::fail(client.error());
    if (target) *target = client->target;
    client->max_reply = reply_limit;
    client->link = link;
    auto resp = client->get(ctx, uri, c);
    client->Close();
    if (resp) return resp;
    if (isIPFabric(c)) svc.CloseTunnelClient(c.id);
    if (reread || !base::is(resp.error(), ErrAgentPinMismatch)) return resp;
    auto fresh = svc.Get(c.id);
    if (!fresh || fresh->agent.tls_fingerprint == c.agent.tls_fingerprint) return resp;
    c = std::move(*fresh);
  }
}

// Steps shared by statistics, top processes and directory sizes: the
// reply body of a 2xx answer, else the reply's status and body as an error.
base::Result<std::string> agentGetBody(Service& svc, const base::Context& ctx,
                                       std::string_view selector, std::string_view uri,
                                       std::chrono::milliseconds timeout, std::size_t reply_limit,
                                       bool trim_error_body, AgentLink* link = nullptr) {
  auto c = svc.Get(selector);
  if (!c) return base::fail(c.error());
  if (!c->agent.installed) return base::fail(notInstalled());
  auto resp = agentGet(svc, ctx, *c, uri, timeout, reply_limit, link);
  if (!resp) return base::fail(resp.error());
  if (resp->body_error) return base::fail(*resp->body_error);
  if (resp->status >= 300)
    return base::fail(agentHTTPError(resp->status, resp->body, trim_error_body));
  return std::move(resp->body);
}

}  // namespace

base::Result<AgentClient> Service::newAgentClient(const base::Context& ctx,
                                                  std::chrono::milliseconds timeout,
                                                  const Cluster& c) {
  if (c.agent.port == 0) return base::fail("agent port is not set");
  auto verify = agentTLSConfig(c);
  if (!verify) return base::fail(verify.error());
  AgentClient client{
      .target = agentBaseURL(c),
      .timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kStatsTimeout),
      .verify_peer = std::move(*verify),
      .dial = {},
      // Every request runs on a libcurl handle of its own that is cleaned
      // up when the request returns, so no idle connection is left to close.
      .close_hook = {},
  };
  if (isIPFabric(c)) {
    auto ssh = acquireTunnelClient(ctx, c);
    if (!ssh) return base::fail(ssh.error());
    // Whatever address the URL names, the connection goes to the agent on
    // the node's loopback; a new forwarded connection for each request.
    std::string address = "127.0.0.1:" + std::to_string(c.agent.port);
    client.dial =
        [ssh = std::move(*ssh), address](
            const base::Context& dial_ctx) -> base::Result<std::unique_ptr<net::http::ByteStream>> {
      auto ch = sshDialWithContext(dial_ctx, *ssh, "tcp", address);
      if (!ch) return base::fail(ch.error());
      return std::make_unique<ChannelStream>(std::move(*ch));
    };
  }
  return client;
}

base::Result<agentapi::StatsResponse> Service::AgentStatsTyped(const base::Context& ctx,
                                                               std::string_view selector,
                                                               AgentLink* link) {
  auto body = agentGetBody(*this, ctx, selector, kAgentStatsPath, kStatsTimeout,
                           kAgentStatsReplyLimit, true, link);
  if (!body) return base::fail(body.error());
  return agentapi::decodeReply<agentapi::StatsResponse>(*body);
}

base::Result<agentapi::TopResponse> Service::AgentTopProcesses(const base::Context& ctx,
                                                               std::string_view selector,
                                                               base::Duration sample,
                                                               std::int64_t limit) {
  auto body = agentGetBody(*this, ctx, selector, agentTopURI(sample, limit), kTopTimeout,
                           kAgentTopReplyLimit, false);
  if (!body) return base::fail(body.error());
  return agentapi::decodeReply<agentapi::TopResponse>(*body);
}

base::Result<agentapi::DUResponse> Service::AgentDirSizes(const base::Context& ctx,
                                                          std::string_view selector,
                                                          std::string_view dir, std::int64_t limit,
                                                          base::Duration agent_timeout) {
  auto body = agentGetBody(*this, ctx, selector, agentDUURI(dir, limit, agent_timeout),
                           agentDUClientTimeout(agent_timeout), kAgentDUReplyLimit, false);
  if (!body) return base::fail(body.error());
  return agentapi::decodeReply<agentapi::DUResponse>(*body);
}

AgentPingResult Service::probeAgent(const base::Context& ctx, const Cluster& c) {
  AgentPingResult r{.checked_at = now()};
  auto bareEndpoint = [&](std::int64_t port) {
    return fmt::format("{}://{}:{}{}", agentScheme(c), c.host, port, kAgentPingPath);
  };
  if (c.agent.port == 0) {
    r.endpoint = bareEndpoint(0);
    r.error = "agent port is not set";
    return r;
  }
  Cluster asked = c;
  std::string target;
  auto resp = agentGet(*this, ctx, asked, kAgentPingPath, kPingTimeout, kAgentPingReplyLimit,
                       nullptr, &target);
  r.endpoint = target.empty() ? bareEndpoint(c.agent.port) : target + std::string(kAgentPingPath);
  if (!resp) {
    r.error = resp.error().message();
    return r;
  }
  // A ping whose body was cut short or ran past its limit is no answer.
  if (resp->body_error) {
    r.error = resp->body_error->message();
    return r;
  }
  r.reachable = true;
  r.status_code = resp->status;
  // A body that is not a JSON object just carries no version.
  if (!resp->body.empty()) {
    simdjson::dom::parser parser;
    auto root = base::json::parse(parser, resp->body);
    agentapi::PingReply reply;
    if (root && root->is_object() && readJson(*root, reply, "")) {
      r.version = std::string(base::trimSpace(reply.version));
    }
  }
  if (resp->status > 399) r.error = "HTTP " + std::to_string(resp->status);
  return r;
}

base::Result<AgentPingResult> Service::PingAgent(const base::Context& ctx,
                                                 std::string_view selector) {
  auto c = Get(selector);
  if (!c) return base::fail(c.error());
  if (!c->agent.installed) return base::fail(notInstalled());
  return probeAgent(ctx, *c);
}

std::vector<AgentVersionInfo> Service::AgentVersions() const { return loadAgentVersions(); }

std::string Service::ExpectedAgentVersion() const { return expectedAgentVersion(); }

AgentVersionComparison Service::CompareAgentVersion(std::string_view version) const {
  return compareAgentVersion(loadAgentVersions(), version);
}

}  // namespace tarvik::cluster

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "cluster/remote_output.h"
#include "cluster/service.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;

namespace {
constexpr auto kProbeLimit = std::chrono::seconds(8);
}

SSHProbeResult Service::probeSSH(const base::Context& ctx, std::string_view password_override,
                                 std::string_view passphrase_override, const Cluster& c) const {
  const auto start = std::chrono::steady_clock::now();
  SSHProbeResult r{.address = fmt::format("{}@{}:{}", c.user, c.host, c.port), .checked_at = now()};
  auto probe_ctx = base::Context::withTimeout(ctx, kProbeLimit);
  auto client = dialSSH(probe_ctx, password_override, passphrase_override, c);
  if (!client) {
    r.error = client.error().message();
    return r;
  }
  r.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  (*client)->close();
  r.reachable = true;
  return r;
}

Result<SSHProbeResult> Service::ProbeSSH(const base::Context& ctx, std::string_view selector,
                                         std::string_view password_override,
                                         std::string_view passphrase_override) const {
  auto c = Get(selector);
  if (!c) return fail(c.error());
  return probeSSH(ctx, password_override, passphrase_override, *c);
}

Result<std::string> Service::RunRemoteShell(const base::Context& ctx, std::string_view selector,
                                            std::string_view command) const {
  auto out = runRemoteShellOutput(*this, ctx, selector, command);
  if (!out) return fail(out.error());
  return out->take();
}

Result<base::ByteQueue> runRemoteShellOutput(const Service& service, const base::Context& ctx,
                                             std::string_view selector, std::string_view command) {
  auto c = service.Get(selector);
  if (!c) return fail(c.error());
  auto trimmed = base::trimSpace(command);
  if (trimmed.empty()) return fail("empty remote command");
  const auto limit = ctx.remaining();
  auto client = service.dialSSH(ctx, "", "", *c);
  if (!client) return fail(client.error());
  auto out = runRemoteCommandOutput(ctx, **client, trimmed);
  (*client)->close();
  // A step of the channel's opening that got no reply is named already.
  if (!out && limit && base::is(out.error(), base::ErrDeadlineExceeded) &&
      !base::is(out.error(), net::ssh::ErrNoReply))
    return fail(base::limitMet("no result within", *limit));
  return out;
}

}  // namespace tarvik::cluster

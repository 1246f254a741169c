/*
 * Checks whether nodes answer over SSH and runs single commands on them. The probe dials, measures
 * and closes, and reports an unreachable node as a result with an error text. RunRemoteShell
 * returns a command's output and streamRemoteShell sends it to sinks; both go through onNode,
 * which does the lookup, the dialling, the closing and the wording of a missed deadline.
 */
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
  // Derived from the caller's context, so cancelling that one ends the probe before its own limit
  // does.
  auto probe_ctx = base::Context::withTimeout(ctx, kProbeLimit);
  auto client = dialSSH(probe_ctx, password_override, passphrase_override, c);
  if (!client) {
    r.error = client.error().message();
    return r;
  }
  // Covers the whole of dialSSH, not a bare network round trip, and is taken before the close so
  // that closing does not count. The steady clock keeps it unaffected by changes to the system
  // time.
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
  // Only a failed lookup is an error here; a failed dial comes back inside the probe result.
  if (!c) return fail(c.error());
  return probeSSH(ctx, password_override, passphrase_override, *c);
}

namespace {

// Looks the node up, dials it and runs `run` on the connection; a deadline
// met by the command reads "no result within <limit>".
template <class T, class Run>
Result<T> onNode(const Service& service, const base::Context& ctx, std::string_view selector,
                 std::string_view command, Run run) {
  auto c = service.Get(selector);
  if (!c) return fail(c.error());
  auto trimmed = base::trimSpace(command);
  if (trimmed.empty()) return fail("empty remote command");
  // Taken before dialling, so the message names the time the whole call had: with 30 s left and 5
  // s spent dialling, it says 30 s, not 25.
  const auto limit = ctx.remaining();
  auto client = service.dialSSH(ctx, "", "", *c);
  if (!client) return fail(client.error());
  Result<T> out = run(**client, trimmed);
  (*client)->close();
  // A step of the channel's opening that got no reply is named already.
  if (!out && limit && base::is(out.error(), base::ErrDeadlineExceeded) &&
      !base::is(out.error(), net::ssh::ErrNoReply)) {
    // What a stop did on the node stays said.
    const std::string& said = out.error().message();
    // The note runs from this marker to the end of the message, so its tail can be carried over
    // unchanged behind the new wording.
    const auto note = said.find(kStopNoteStart);
    base::Error met = base::limitMet("no result within", *limit);
    if (note == std::string::npos) return fail(std::move(met));
    base::Error noted(met.message() + said.substr(note));
    // `noted` is built from text alone; linking `met` lets callers still recognise it as that
    // error.
    noted.alsoIs(met);
    return fail(std::move(noted));
  }
  return out;
}

}  // namespace

Result<std::string> Service::RunRemoteShell(const base::Context& ctx, std::string_view selector,
                                            std::string_view command, OutputLimit limit,
                                            RemoteStop stop) const {
  // The same context serves the dial and the command, so one deadline covers both.
  return onNode<std::string>(*this, ctx, selector, command,
                             [&](net::ssh::Client& client, std::string_view trimmed) {
                               return runRemoteCommand(ctx, client, trimmed, limit, stop);
                             });
}

base::Status streamRemoteShell(const Service& service, const base::Context& ctx,
                               std::string_view selector, std::string_view command,
                               RemoteSinks sinks, RemoteStop stop) {
  return onNode<void>(service, ctx, selector, command,
                      [&](net::ssh::Client& client, std::string_view trimmed) {
                        return streamRemoteCommand(ctx, client, trimmed, sinks, stop);
                      });
}

}  // namespace tarvik::cluster

// The client side of the node agent's HTTP interface: base URLs, the pin of
// the agent's TLS certificate, request signing, query texts and the reply
// checks shared by the Service's agent calls (service_agent.cpp).
//
// Every agent call builds its own AgentClient and closes it before
// returning; nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/time.h"
#include "cluster/agent_link.h"
#include "cluster/model.h"
#include "net/http/client.h"

namespace tarvik::cluster {

inline constexpr std::string_view kAgentPingPath = "/api/v1/ping";
inline constexpr std::string_view kAgentStatsPath = "/api/v1/stats";
inline constexpr std::string_view kAgentTopPath = "/api/v1/top";
inline constexpr std::string_view kAgentDUPath = "/api/v1/du";

// The most each agent call reads of a reply body (base/budget.h).
using base::kAgentDUReplyLimit;
using base::kAgentPingReplyLimit;
using base::kAgentStatsReplyLimit;
using base::kAgentTopReplyLimit;

// What a ping found; written by `cluster ping --agent --json`.
struct AgentPingResult {
  bool reachable = false;        // an HTTP reply arrived, whatever its status
  std::string endpoint;          // the URL that was asked
  std::int64_t status_code = 0;  // 0 without a reply
  std::string version;           // optional: the reply's `version`, trimmed
  std::string error;             // optional: why the ping failed, or "HTTP %d"
  Time checked_at;               // the Service clock at the start, UTC
  bool operator==(const AgentPingResult&) const = default;
};
[[nodiscard]] base::Status readJson(base::json::Value v, AgentPingResult& out,
                                    std::string_view key);
void writeJson(base::JsonWriter& w, const AgentPingResult& value);

// One node's client for one call.
struct AgentClient {
  // The base URL, without a trailing slash.
  std::string target;
  // Limit of each request, reply headers and body included, its tries
  // and the waits between them together.
  std::chrono::milliseconds timeout{8000};
  // The longest reply body a request accepts; its headers are held to
  // net::http's default.
  std::size_t max_reply = kAgentStatsReplyLimit;
  // The pin check; empty without TLS.
  net::http::PeerVerifier verify_peer;
  // Set for transport ipfabric: each request opens a fresh connection
  // through the node's pooled SSH connection.
  net::http::StreamDialer dial;
  // Closes the client's idle connections; never the pooled SSH connection.
  std::function<void()> close_hook;
  // When set (and there is no dialer), requests go over the link's kept
  // connection instead of one of their own.
  AgentLink* link = nullptr;

  // Runs the hook; does nothing without one. Idempotent.
  void Close();
  // A GET of target + `request_uri`, signed for `c`, without a body. When
  // the connection is closed or reset before any reply (in the TLS
  // handshake, or before the request is answered), it is signed and sent
  // again, twice, after 100 and 300 ms, within `timeout` over all tries;
  // then the error is `Get "<url>": agent at <host:port> closed the
  // connection before answering (busy or not an agent)`.
  [[nodiscard]] base::Result<net::http::Response> get(const base::Context& ctx,
                                                      std::string_view request_uri,
                                                      const Cluster& c) const;
};

// A node's name as the last word of a command line in a hint: quoted
// unless it is plain, after "--" when it would read as an option.
[[nodiscard]] std::string nodeArgument(std::string_view name);

// "https" when the node's agent has TLS on, else "http".
[[nodiscard]] std::string agentScheme(const Cluster& c);
// scheme "://127.0.0.1:" port for transport ipfabric; otherwise scheme
// "://" host ":" port with an IPv6 host (one holding ":") in brackets.
[[nodiscard]] std::string agentBaseURL(const Cluster& c);

// A leaf certificate other than the pinned one.
inline const base::Error ErrAgentPinMismatch =
    base::Error::sentinel("agent TLS: fingerprint mismatch");

// The pin check for a node whose agent has TLS on; an empty verifier when
// TLS is off. The stored fingerprint is trimmed, lower-cased and stripped
// of ":" before hex decoding. Errors: "agent TLS is enabled but certificate
// fingerprint is missing", "invalid agent TLS fingerprint: %w". A refused
// leaf is ErrAgentPinMismatch followed by the command that pins the
// redeployed agent's certificate (cluster agent adopt-auth <node>).
[[nodiscard]] base::Result<net::http::PeerVerifier> agentTLSConfig(const Cluster& c);
// The handshake check itself: "agent TLS: peer certificate is missing",
// "agent TLS: fingerprint length mismatch" (a pin that is not 32 bytes),
// ErrAgentPinMismatch; compared in constant time.
[[nodiscard]] base::Status checkAgentPin(std::string_view pin,
                                         std::optional<std::string_view> leaf_der);

// Sets Authorization ("Bearer " and the token as stored) when the trimmed
// token is not empty, and X-Brannoc-Ts, X-Brannoc-Nonce and
// X-Brannoc-Signature when the trimmed request secret is not empty, each
// once (replacing earlier values). The signature covers the request's
// method and its URI as on the request line. With a request secret, each
// pinned TLS connection the call opens also offers a fresh hello tag
// (agentapi::helloTag) of the current minute, by which the agent knows the
// operator before it gives the connection a place. Fails only when the
// secure random source does.
[[nodiscard]] base::Status applyAgentRequestAuth(net::http::Request& req, const Cluster& c);
// The same with the time stamp and nonce given, for tests.
void applyAgentRequestAuthAt(net::http::Request& req, const Cluster& c, std::int64_t unix_seconds,
                             std::string_view nonce);

// n secure random bytes as 2n lower-case hex digits.
[[nodiscard]] base::Result<std::string> randomHex(std::size_t n);

// "/api/v1/top" with sample_ms (whole milliseconds, truncated, when the
// sample is above zero) and limit (when above zero).
[[nodiscard]] std::string agentTopURI(base::Duration sample, std::int64_t limit);
// "/api/v1/du" with path (query-encoded, when not empty), limit (above
// zero) and timeout_ms (above zero).
[[nodiscard]] std::string agentDUURI(std::string_view dir, std::int64_t limit,
                                     base::Duration agent_timeout);
// The client limit of a sizes call: the larger of the agent limit plus 10 s
// and 20 s.
[[nodiscard]] std::chrono::milliseconds agentDUClientTimeout(base::Duration agent_timeout);

// "agent HTTP %d: %s" with the body's first 200 bytes; with `trim` the body
// is first trimmed of surrounding white space.
[[nodiscard]] base::Error agentHTTPError(int status, std::string_view body, bool trim);

}  // namespace tarvik::cluster

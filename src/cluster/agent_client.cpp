/*
 * Makes signed GET requests to a node's agent, checks the agent's certificate against a stored
 * pin, and turns failures into errors that tell the operator what to do. The base URL and the pin
 * check are derived from the node's Cluster record and placed in an AgentClient, and the URI
 * builders supply the path and query. Its get method then signs every try anew and sends it over
 * the link's kept connection or one of its own. The signature covers the method and the full URI,
 * so both must be final before the request is signed.
 */
#include "cluster/agent_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "agentapi/signing.h"
#include "base/encoding.h"
#include "base/json_decode.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cluster/normalize.h"
#include "cluster/remote.h"
#include "crypto/crypto.h"

namespace tarvik::cluster {
namespace json = base::json;

namespace {

// Shared by readJson and writeJson, so a field name changed here changes in both directions.
constexpr auto kPingFields = std::to_array<json::Field<AgentPingResult>>({
    json::field<&AgentPingResult::reachable>("reachable"),
    json::field<&AgentPingResult::endpoint>("endpoint"),
    json::field<&AgentPingResult::status_code>("status_code"),
    json::optional<&AgentPingResult::version>("version"),
    json::optional<&AgentPingResult::error>("error"),
    json::field<&AgentPingResult::checked_at>("checked_at"),
});

// Length of a SHA-256 digest, which checkAgentPin takes of the leaf certificate.
constexpr std::size_t kPinBytes = 32;
// The waits before the second and third try of a request whose connection
// was closed before it was answered: an agent that is busy, or holds off a
// flood of strangers, frees a place within a round trip or two.
constexpr std::array<std::chrono::milliseconds, 2> kClosedRetryWaits = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
constexpr std::size_t kErrorBodyBytes = 200;

// An agent redeployed with a new certificate is the usual cause; the
// operator pins the new one over SSH.
base::Error pinMismatchWithWayOut(std::string_view node) {
  base::Error err(std::string(ErrAgentPinMismatch.message()) +
                  "; if the node's agent was redeployed, pin its new certificate with tarvik "
                  "cluster agent adopt-auth " +
                  nodeArgument(node));
  // The text is new, so the link to the sentinel is what lets callers still test for a pin
  // mismatch.
  err.alsoIs(ErrAgentPinMismatch);
  return err;
}

// host:port of a base URL.
std::string_view addressOf(std::string_view target) {
  if (auto at = target.find("://"); at != std::string_view::npos) target.remove_prefix(at + 3);
  return target;
}

// Nothing listens where the agent should: it is not installed, stopped, or
// on another port, as another workstation's deployment leaves it. The
// commands that put it back; none of them is a check that would only say
// this again.
base::Error notAnsweringWithWayOut(const base::Error& err, std::string_view target,
                                   std::string_view node) {
  const std::string word = nodeArgument(node);
  base::Error out(
      fmt::format("{}; no agent answers at {}: if another workstation deployed it again, pin it "
                  "with tarvik cluster agent adopt-auth {}, else install it with tarvik cluster "
                  "bootstrap {}",
                  err.message(), addressOf(target), word, word));
  out.alsoIs(err);
  return out;
}

// The path and query of an absolute URL, as it goes on the request line.
std::string_view requestURI(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  auto slash = url.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

void setHeader(net::http::Request& req, std::string_view name, std::string value) {
  // Header names are compared without regard to case and every earlier copy goes, so the request
  // ends up with exactly one.
  std::erase_if(req.headers, [&](const auto& h) { return base::equalFold(h.first, name); });
  req.headers.emplace_back(std::string(name), std::move(value));
}

// The caller starts `first` as true and hands the same variable to each call. The value is
// appended as given, so text that needs escaping must be escaped before.
void appendParam(std::string& uri, bool& first, std::string_view name, std::string_view value) {
  uri.append(first ? "?" : "&").append(name).append("=").append(value);
  first = false;
}

std::int64_t wholeMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string nodeArgument(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_' || ch == '.';
  });
  std::string word = plain ? std::string(name) : shellQuote(name);
  // Quoting does not stop a word from being read as an option, so the dash is tested on the name
  // itself: "-a" is plain and becomes "-- -a".
  return name.starts_with('-') ? "-- " + word : word;
}

base::Status readJson(base::json::Value v, AgentPingResult& out, std::string_view key) {
  return json::readObject(v, out, kPingFields, key);
}
void writeJson(base::JsonWriter& w, const AgentPingResult& value) {
  json::writeObject(w, value, kPingFields);
}

void AgentClient::Close() {
  if (!close_hook) return;
  // Taken out and cleared before it runs, so a second Close, even one made by the hook itself,
  // finds nothing to do.
  auto hook = std::move(close_hook);
  close_hook = nullptr;
  hook();
}

base::Result<net::http::Response> AgentClient::get(const base::Context& ctx,
                                                   std::string_view request_uri,
                                                   const Cluster& c) const {
  using Clock = std::chrono::steady_clock;
  // One deadline for all tries and waits. A timeout of zero or less means no deadline, and the
  // request then keeps its own default.
  const auto end = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  const std::string url = target + std::string(request_uri);
  for (std::size_t attempt = 0;; ++attempt) {
    net::http::Request req;
    req.method = "GET";
    req.url = url;
    if (timeout.count() > 0) {
      // Each try gets what is left: with 8000 ms, a first try closed after 50 ms and a wait of 100
      // ms, the second has about 7850 ms. Rounding up and the floor of 1 ms keep a spent budget
      // from becoming zero or negative.
      req.timeout = std::max(std::chrono::milliseconds(1),
                             std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
    }
    req.max_body = max_reply;
    req.verify_peer = verify_peer;
    req.dial = dial;
    // Signed afresh each time: the agent may have used up the last nonce.
    if (auto st = applyAgentRequestAuth(req, c); !st) return base::fail(st.error());
    // The link's connection is kept for this address and pin only.
    const bool kept = link != nullptr && !dial;
    // The link receives the check as a separate argument below, so the request's own copy is
    // emptied.
    if (kept) req.verify_peer = {};
    // The key joins address and stored fingerprint, so a node that gets a new pin does not share
    // the connection opened under the old one.
    auto resp = kept ? link->perform(ctx, req, target + "\n" + c.agent.tls_fingerprint, verify_peer)
                     : net::http::perform(ctx, req);
    // A refused connection is not tried again; it returns at once with the commands that may help.
    if (!resp && base::is(resp.error(), net::http::ErrCouldNotConnect)) {
      return base::fail(notAnsweringWithWayOut(resp.error(), target, c.name));
    }
    // Any HTTP reply counts as a result here, whatever its status. Of the errors, only a
    // connection closed before the reply goes on to another try.
    if (resp || !base::is(resp.error(), net::http::ErrClosedBeforeReply)) return resp;
    // Every agent call is a read, so sending it again is safe even when the
    // agent read it before the connection went.
    if (attempt < kClosedRetryWaits.size()) {
      auto wait = kClosedRetryWaits[attempt];
      // A wait that would reach the deadline is not begun, and the closed-connection error is
      // returned instead. With time enough, attempts 0 and 1 wait 100 and 300 ms and attempt 2 is
      // the last.
      if (Clock::now() + wait < end) {
        if (!ctx.sleepFor(wait)) return base::fail(base::wrap("Get \"" + url + "\"", *ctx.err()));
        continue;
      }
    }
    base::Error closed("agent at " + std::string(addressOf(target)) +
                       " closed the connection before answering (busy or not an agent)");
    return base::fail(base::wrap("Get \"" + url + "\"", closed.alsoIs(resp.error())));
  }
}

std::string agentScheme(const Cluster& c) { return c.agent.tls_enabled ? "https" : "http"; }

std::string agentBaseURL(const Cluster& c) {
  std::string port = std::to_string(c.agent.port);
  // This transport dials through the node's SSH connection, so the loopback address means the
  // node, not this machine.
  if (normalizeTransport(c.transport) == kTransportIPFabric) {
    return agentScheme(c) + "://127.0.0.1:" + port;
  }
  // The host must be stored without brackets: "fd00::7" becomes "[fd00::7]", so that its colons
  // are not mixed up with the one before the port.
  std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  return agentScheme(c) + "://" + host + ":" + port;
}

base::Status checkAgentPin(std::string_view pin, std::optional<std::string_view> leaf_der) {
  if (!leaf_der) return base::fail("agent TLS: peer certificate is missing");
  auto sum = crypto::sha256(*leaf_der);
  // `pin` is the raw digest, not hex text. Testing its length first gives a malformed pin its own
  // error instead of a mismatch.
  if (pin.size() != kPinBytes) return base::fail("agent TLS: fingerprint length mismatch");
  if (!crypto::constantTimeEqual(crypto::asText(sum), pin)) {
    return base::fail(ErrAgentPinMismatch);
  }
  return {};
}

base::Result<net::http::PeerVerifier> agentTLSConfig(const Cluster& c) {
  if (!c.agent.tls_enabled) return net::http::PeerVerifier{};
  std::string fp = base::toLower(base::trimSpace(c.agent.tls_fingerprint));
  if (fp.empty()) return base::fail("agent TLS is enabled but certificate fingerprint is missing");
  // "AB:CD" becomes "abcd", then two bytes. A pin of the wrong length passes here and is refused
  // by checkAgentPin during the handshake.
  std::erase(fp, ':');
  auto pin = base::hexDecode(fp);
  if (!pin) return base::fail(base::wrap("invalid agent TLS fingerprint", pin.error()));
  return net::http::PeerVerifier(
      [pin = std::move(*pin), node = c.name](std::optional<std::string_view> der) -> base::Status {
        auto st = checkAgentPin(pin, der);
        if (st || !base::is(st.error(), ErrAgentPinMismatch)) return st;
        return base::fail(pinMismatchWithWayOut(node));
      });
}

void applyAgentRequestAuthAt(net::http::Request& req, const Cluster& c, std::int64_t unix_seconds,
                             std::string_view nonce) {
  // Trimming only decides whether there is a token; the header carries it as stored.
  if (!base::trimSpace(c.agent.token).empty()) {
    setHeader(req, "Authorization", "Bearer " + c.agent.token);
  }
  if (base::trimSpace(c.agent.request_secret).empty()) return;
  // Made as each connection opens, so that its minute is the one the agent
  // sees and no two connections offer the same tag.
  req.hello_tag = [secret = c.agent.request_secret] {
    auto nonce = randomHex(8);
    if (!nonce) return std::string();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return agentapi::helloTag(secret, std::chrono::duration_cast<std::chrono::minutes>(now).count(),
                              *nonce);
  };
  std::string ts = std::to_string(unix_seconds);
  // The same `ts` and `nonce` go into the signature and the headers below, since the agent needs
  // them to check it.
  std::string sig = agentapi::requestSignature(c.agent.request_secret, req.method,
                                               requestURI(req.url), ts, nonce);
  setHeader(req, agentapi::kHeaderTimestamp, ts);
  setHeader(req, agentapi::kHeaderNonce, std::string(nonce));
  setHeader(req, agentapi::kHeaderSignature, std::move(sig));
}

base::Status applyAgentRequestAuth(net::http::Request& req, const Cluster& c) {
  std::string nonce;
  // Without a request secret no random bytes are drawn, so their source cannot make such a request
  // fail.
  if (!base::trimSpace(c.agent.request_secret).empty()) {
    auto hex = randomHex(12);
    if (!hex) return base::fail(hex.error());
    nonce = std::move(*hex);
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  applyAgentRequestAuthAt(req, c, std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                          nonce);
  return {};
}

base::Result<std::string> randomHex(std::size_t n) {
  auto bytes = crypto::randomBytes(n);
  if (!bytes) return base::fail(bytes.error());
  return base::hexEncode(crypto::asText(*bytes));
}

std::string agentTopURI(base::Duration sample, std::int64_t limit) {
  std::string uri(kAgentTopPath);
  bool first = true;
  // A sample of 500 ms with limit 10 gives "/api/v1/top?sample_ms=500&limit=10"; with neither
  // above zero the bare path is returned.
  if (sample.count() > 0) appendParam(uri, first, "sample_ms", std::to_string(wholeMillis(sample)));
  if (limit > 0) appendParam(uri, first, "limit", std::to_string(limit));
  return uri;
}

std::string agentDUURI(std::string_view dir, std::int64_t limit, base::Duration agent_timeout) {
  std::string uri(kAgentDUPath);
  bool first = true;
  // Only the directory is free text and needs escaping; the other values are plain numbers.
  if (!dir.empty()) appendParam(uri, first, "path", net::http::queryEscape(dir));
  if (limit > 0) appendParam(uri, first, "limit", std::to_string(limit));
  if (agent_timeout.count() > 0) {
    appendParam(uri, first, "timeout_ms", std::to_string(wholeMillis(agent_timeout)));
  }
  return uri;
}

std::chrono::milliseconds agentDUClientTimeout(base::Duration agent_timeout) {
  // The client waits longer than the agent's own limit, leaving time for its answer to arrive: 30
  // s becomes 40 s, while 5 s gives 15 s and is raised to 20 s.
  auto wanted = std::chrono::duration_cast<std::chrono::milliseconds>(agent_timeout) +
                std::chrono::seconds(10);
  return std::max<std::chrono::milliseconds>(wanted, std::chrono::seconds(20));
}

base::Error agentHTTPError(int status, std::string_view body, bool trim) {
  if (trim) body = base::trimSpace(body);
  // Cut before cleaning, so the limit counts the agent's own bytes, and after any trimming, so
  // surrounding white space does not use it up.
  body = body.substr(0, std::min(body.size(), kErrorBodyBytes));
  // The body is the agent's text and ends up on a terminal or in a chat.
  std::string text = "agent HTTP " + std::to_string(status) + ": " + base::sanitizeNodeText(body);
  // Tested on the agent's raw text, not the cleaned copy. The prefix must open the body, so
  // without `trim` leading white space hides it and the hint is not added.
  if (status == 401 && body.starts_with(agentapi::kStampRefused)) {
    text += "; check the clocks of this machine and the node";
  }
  return base::Error(text);
}

}  // namespace tarvik::cluster

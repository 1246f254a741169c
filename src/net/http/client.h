// An HTTP(S) client on libcurl. perform() uses a fresh handle and closes its
// connection on return, so nothing (connections, TLS sessions) outlives the
// call; a Session keeps one keep-alive connection for a series of calls to
// one service. Proxy settings from the environment are never applied.
// perform() is thread-safe: calls share no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http/byte_stream.h"

namespace tarvik::net::http {

// The default limit of a reply's headers.
inline constexpr std::size_t kMaxReplyHeader = 64u << 10;

// Carried by a call's error when the peer closed or reset the connection
// before any of its reply arrived: in the TLS handshake, or while the
// request was sent or waited for. The peer may have read the request.
inline const base::Error ErrClosedBeforeReply =
    base::Error::sentinel("http: connection closed before a reply");

// Carried by a call's error when no connection to the peer could be made
// (nothing listens, or the address cannot be reached).
inline const base::Error ErrCouldNotConnect = base::Error::sentinel("http: could not connect");

// Replaces the certificate-chain and host-name checks of an HTTPS call.
// Called inside the TLS handshake with the DER encoding of the peer's leaf
// certificate (nothing when the peer sent none) before any request byte is
// written; an error aborts the handshake and becomes the call's error text.
using PeerVerifier = std::function<base::Status(std::optional<std::string_view> leaf_der)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name given twice is sent twice.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body for any method but GET.
  std::string body;
  // Limit for the whole call, response headers included; zero means only
  // the context's deadline applies.
  std::chrono::milliseconds timeout{0};
  // HTTPS only. Without one the usual chain and host-name checks apply.
  // With one, TLS 1.2 is the lowest version and session resumption is off,
  // so every handshake runs the verifier.
  PeerVerifier verify_peer;
  // Pinned HTTPS only (verify_peer, or a Session's verifier): when set,
  // called for each connection the call opens, and its text (1 to 255
  // bytes) is offered as the ClientHello's only ALPN protocol, so that a
  // server can know the client before the handshake goes on. libcurl's
  // own ALPN is then off; HTTP/1.1 is spoken as ever.
  std::function<std::string()> hello_tag;
  // When set, the connection is a stream opened by this dialer (through a
  // Unix-socket bridge) instead of a TCP connection to the URL's host; the
  // URL still names the scheme, host header and request target.
  StreamDialer dial;
  // A request body read in pieces (sent with Content-Length
  // `upload_size`): fills the buffer and returns the bytes given, 0 at the
  // end. Its error ends the call.
  std::function<base::Result<std::size_t>(char* buf, std::size_t n)> upload;
  std::int64_t upload_size = 0;
  // Bodies longer than this fail the call. The body buffer grows toward
  // this limit and never beyond it.
  std::size_t max_body = 64u << 20;
  // Reply headers (status lines, header lines and trailers together) longer
  // than this are no reply: the call fails with "http: reply headers too
  // large".
  std::size_t max_header = kMaxReplyHeader;
};

struct Response {
  int status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read whole;
  // `body` then holds what did arrive.
  std::optional<base::Error> body_error;
};

// Sends the request and reads the whole reply. Any reply is a success,
// whatever its status, so an error always means that no reply arrived; a
// reply whose headers never ended counts as none.
// Errors read like `Get "<url>": <cause>`: a deadline of the context or of
// the request gives "context deadline exceeded" (carrying
// base::ErrDeadlineExceeded), cancellation "context canceled", a refused
// certificate the verifier's message; others are libcurl's own text, which
// carries ErrClosedBeforeReply or ErrCouldNotConnect where it applies.
[[nodiscard]] base::Result<Response> perform(const base::Context& ctx, const Request& req);

// Calls that reuse one handle, and so its open connection, while the peer
// keeps it alive. Meant for one service: a Request's own verify_peer and
// dial are refused. A session made with a verifier pins every HTTPS
// connection it opens as a Request's verify_peer does (TLS 1.2 at least, no
// session resumption, the verifier run in each handshake); a kept
// connection is one whose handshake the verifier accepted. Calls are
// serialised by an internal lock, so a Session may be shared between
// threads.
class Session {
 public:
  Session();
  explicit Session(PeerVerifier verify_peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // As perform(), on the session's handle.
  [[nodiscard]] base::Result<Response> perform(const base::Context& ctx, const Request& req);

 private:
  struct Handle;
  const PeerVerifier verify_peer_;
  std::mutex mu_;
  std::unique_ptr<Handle> handle_;  // guarded by mu_
};

// Go's url.QueryEscape: letters, digits and "-_.~" kept, space as "+",
// every other byte as "%XX" with upper-case hex.
[[nodiscard]] std::string queryEscape(std::string_view value);

}  // namespace tarvik::net::http

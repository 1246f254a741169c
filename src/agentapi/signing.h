// Request signing between the tool and its agent. The client signs every
// request whose node has a request secret; the agent checks the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::agentapi {

inline constexpr std::string_view kHeaderTimestamp = "X-Brannoc-Ts";
inline constexpr std::string_view kHeaderNonce = "X-Brannoc-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Brannoc-Signature";

// The start of the agent's 401 body for a request signed with the secret
// but stamped too far from the agent's clock; every other 401 says only
// "unauthorized".
inline constexpr std::string_view kStampRefused = "request stamp outside the agent's clock window";

// "METHOD\nURI\nTS\nNONCE", no line feed at the end. `request_uri` is the
// path and, when there is one, "?" and the query exactly as on the request
// line.
[[nodiscard]] std::string signedText(std::string_view method, std::string_view request_uri,
                                     std::string_view timestamp, std::string_view nonce);

// 64 lower-case hex digits: HMAC-SHA256 of signedText under the secret's
// bytes (trimmed of surrounding white space, never decoded).
[[nodiscard]] std::string requestSignature(std::string_view secret, std::string_view method,
                                           std::string_view request_uri, std::string_view timestamp,
                                           std::string_view nonce);

// The tag a client that holds the request secret offers as its one ALPN
// protocol in each TLS ClientHello, so that the agent knows it before any
// place is given: "tv1.<minute>.<nonce>.<mac>", where minute is Unix time
// / 60, nonce is the client's (1 to 32 hex digits), and mac is the 64
// lower-case hex digits of HMAC-SHA256 over "hello\n<minute>\n<nonce>"
// under the secret (a text that no signed request's text can equal, as it
// has one line break fewer). Fits ALPN's 255 bytes.
inline constexpr std::string_view kHelloTagPrefix = "tv1.";
[[nodiscard]] std::string helloTag(std::string_view secret, std::int64_t minute,
                                   std::string_view nonce);
struct HelloTagParts {
  std::int64_t minute = 0;
  std::string_view nonce;
  std::string_view mac;
};
// The parts of a text of helloTag's form, or nothing; the mac is not
// checked here.
[[nodiscard]] std::optional<HelloTagParts> splitHelloTag(std::string_view tag);

}  // namespace tarvik::agentapi

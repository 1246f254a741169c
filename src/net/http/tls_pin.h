// Installs a PeerVerifier into libcurl's OpenSSL context, in place of
// OpenSSL's certificate-chain verification.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http/client.h"

namespace tarvik::net::http {

// Per-call state the handshake callback reads and writes.
struct PinState {
  const PeerVerifier* verify = nullptr;
  std::optional<base::Error> refused;  // the verifier's error, if it refused
  // The handshake failed because the peer closed or reset the connection.
  bool closed_in_handshake = false;
  // When set, called for each handshake: its text is the ClientHello's only
  // ALPN protocol (Request::hello_tag).
  std::function<std::string()> hello_tag;
};

// Sets up `curl` so that its handshakes require TLS 1.2 or later, resume no
// session and accept exactly the peers `state->verify` accepts. `state`
// must outlive the transfer. With a hello tag, libcurl offers no ALPN of
// its own, and HTTP/1.1 is spoken as without ALPN.
[[nodiscard]] base::Status installPin(CURL* curl, PinState* state);

}  // namespace tarvik::net::http

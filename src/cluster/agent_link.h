// A connection to one node's agent kept for a series of reads, such as the
// dashboard's refresh: while the agent keeps it open, a read costs no new
// TCP connection and TLS handshake. Every connection it opens is pinned
// exactly as a single call's (the fingerprint checked in the handshake, no
// session resumption). The kept connection serves one base URL and one
// fingerprint: a call for any other (another node, a new pin) drops it and
// opens a fresh one. Thread-safe; calls on one link run one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http/client.h"

namespace tarvik::cluster {

class AgentLink {
 public:
  // Sends `req` (which carries no verifier or dialer of its own) on the
  // connection kept for `identity`, pinned by `verify` (empty: plain
  // HTTP or the usual checks), opening one when there is none.
  [[nodiscard]] base::Result<net::http::Response> perform(const base::Context& ctx,
                                                          const net::http::Request& req,
                                                          const std::string& identity,
                                                          const net::http::PeerVerifier& verify);

 private:
  std::mutex mu_;
  std::string identity_;                         // guarded by mu_
  std::shared_ptr<net::http::Session> session_;  // guarded by mu_
};

}  // namespace tarvik::cluster

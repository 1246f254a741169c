// The agent's HTTP/1.1 server: one listening socket, one thread per
// connection up to a fixed number of connections in all and per peer
// address, HTTPS when configured. Request heads are bounded in size and
// time, bodies are refused, a reply of 400 or above ends its connection,
// and every wait gives way within a fraction of a second once stop is
// raised.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http_request.h"

namespace tarvik::agent {

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Answers one request; `peer` is the client's address for log lines.
using Handler = std::function<HttpReply(const HttpRequest& req, const std::string& peer)>;

// The limits' defaults are the agent's own: it serves one operator's tool,
// which asks a node a few short things at a time, and it must stay
// reachable for that tool while any host that reaches the port tries to
// hold its connections.
struct ServerOptions {
  std::string listen_addr;  // "host:port", "[v6]:port" or ":port"; the host must be numeric
  bool tls = false;
  std::string cert_path;  // PEM chain, leaf first
  std::string key_path;   // PEM (PKCS#8) private key
  // Connections at once, each a thread: several times what the tool uses,
  // while the agent stays a few MB. Over it a connection is closed
  // unanswered.
  int max_connections = 64;
  // Connections at once from one peer address: the tool on a workstation
  // (the dashboard's kept connection, the bot's sampler, a command or two)
  // uses a handful, as does the SSH tunnel, whose requests all come from
  // the node's own loopback address. Well below max_connections, so that
  // one address cannot take the places the tool needs; over it a peer's
  // new connection is closed unanswered.
  int max_connections_per_peer = 8;
  // The tool's request heads are under 1 KiB.
  std::size_t max_head_bytes = 16 * 1024;
  // A connection that has not yet had a request answered below 400 (for
  // the agent, one that passed authentication: a reply of 400 or above
  // ends the connection) must finish its TLS handshake and its first head,
  // and any wait before them, within this of its accept. The tool sends
  // its request as soon as it has connected, well within this even over a
  // slow link; a stranger holds a place no longer.
  std::chrono::milliseconds untrusted_timeout{5000};
  // From a connection's first byte (or the end of its previous reply) to
  // a complete request head, TLS handshake included: ample for a slow
  // link, as a served client's head is sent whole.
  std::chrono::milliseconds head_timeout{10000};
  // A served connection's wait for its next request: longer than the
  // dashboard's refresh, so that its kept connection carries every read.
  std::chrono::milliseconds idle_timeout{30000};
  // For a reply to be taken, the largest being a few MB of sizes.
  std::chrono::milliseconds write_timeout{10000};
  // Then the client connects afresh: over half an hour of the dashboard's
  // reads, so that no connection lives for ever.
  int max_requests_per_connection = 1000;
};

class Server {
 public:
  // Binds and, with TLS, loads the certificate and key (TLS 1.2 or later).
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> listen(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:19090" or "[::]:19090".
  const std::string& address() const { return address_; }

  // Serves until `stop` is raised, then waits up to `grace` for open
  // connections to finish and returns.
  void serve(Handler handler, const std::atomic<bool>& stop,
             std::chrono::milliseconds grace = std::chrono::milliseconds(700));

  struct Shared;

 private:
  Server(int fd, std::string address, std::shared_ptr<Shared> shared);
  int fd_;
  std::string address_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvik::agent

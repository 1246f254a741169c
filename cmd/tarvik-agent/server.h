// The agent's HTTP/1.1 server: one listening socket, one thread per
// connection up to a fixed number of connections, HTTPS when configured.
// Request heads are bounded in size and time, bodies are refused, a reply
// of 400 or above ends its connection, and every wait gives way within a
// fraction of a second once stop is raised.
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

struct ServerOptions {
  std::string listen_addr;  // "host:port", "[v6]:port" or ":port"; the host must be numeric
  bool tls = false;
  std::string cert_path;  // PEM chain, leaf first
  std::string key_path;   // PEM (PKCS#8) private key
  int max_connections = 64;
  std::size_t max_head_bytes = 16 * 1024;
  // From a connection's first byte (or the end of its previous reply) to
  // a complete request head, TLS handshake included.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds write_timeout{10000};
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

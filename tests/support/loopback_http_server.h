// A plain HTTP/1.1 server on 127.0.0.1 for the tests' fake services: each
// connection is served on its own thread for as many requests as come on it
// (keep-alive, as real services do), bodies by Content-Length, and every
// request goes to one handler. The handler may block (a long poll); it runs
// on the connection's thread, so other connections are served meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvik-agent/http_request.h"

namespace tarvik::testing {

class LoopbackHttpServer {
 public:
  struct Request {
    agent::HttpRequest head;  // method, path, query and headers
    std::string body;
    int remote_port = 0;  // the client's port: one per connection
  };
  struct Reply {
    int status = 200;
    std::string body;  // sent as application/json
  };
  using Handler = std::function<Reply(const Request&)>;

  // Listens on a free port at once; the handler is called from connection
  // threads, concurrently.
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }

  // Closes the listening socket and every connection once its handler has
  // returned; later connects are refused. Idempotent.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd, int remote_port);
  bool readMore(int fd, std::string& buf) const;

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // guarded by mu_
};

}  // namespace tarvik::testing

// The agent's server on a real loopback socket: its limits on connections,
// head size and head time, pipelining, and refused requests.
#include "tarvik-agent/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tarvik::agent {
namespace {

using namespace std::chrono_literals;

class RunningServer {
 public:
  explicit RunningServer(ServerOptions options) {
    options.listen_addr = "127.0.0.1:0";
    auto server = Server::listen(options);
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    thread_ = std::thread([this] {
      server_->serve(
          [](const HttpRequest& req, const std::string&) {
            int status = req.path == "/missing" ? 404 : 200;
            return HttpReply{.status = status, .body = req.method + " " + req.target};
          },
          stop_);
    });
  }
  ~RunningServer() {
    stop_ = true;
    thread_.join();
  }

  // A client socket bound to `source` and connected; reads give up after
  // 10 s so that a fault fails the test instead of hanging it.
  int connect(const char* source = "127.0.0.1") const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << source;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void sendAll(int fd, const std::string& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
}

// Everything until the server closes the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the server ends the connection within `limit`, with nothing
// (more) sent.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &c, 1, 0) == 0;
}

std::string roundTrip(const RunningServer& server, const std::string& request) {
  int fd = server.connect();
  sendAll(fd, request);
  std::string reply = readToEnd(fd);
  ::close(fd);
  return reply;
}

std::string reply(int status, const std::string& reason, const std::string& body, bool keep) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         (keep ? "\r\nConnection: keep-alive" : "\r\nConnection: close") +
         "\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body;
}

TEST(AgentServerTest, HeadsUpToTheLimitAreServedLargerOnesRefused) {
  RunningServer server({.max_head_bytes = 1024});
  const std::string start = "GET /api/v1/ping HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
  const std::string fits = start + std::string(1024 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_EQ(roundTrip(server, fits), reply(200, "OK", "GET /api/v1/ping", false));
  // Sent whole, so the server has read all of it when it answers and closes.
  const std::string over = start + std::string(1500, 'a');
  EXPECT_EQ(roundTrip(server, over), reply(431, "Request Header Fields Too Large",
                                          R"({"error":"request head too large"})", false));
}

TEST(AgentServerTest, DamagedHeadsAndBodiesGet400) {
  RunningServer server({});
  for (const std::string request : {
           "GET / HTTP/9\r\n\r\n",
           "GET /api/v1/ping HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
           "GET /api/v1/ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           "\x16\x03\x01\x02\x01\x01\x01\xfc\x03\x03\r\n\r\n",
       }) {
    EXPECT_EQ(roundTrip(server, request),
              reply(400, "Bad Request", R"({"error":"bad request"})", false))
        << request;
  }
}

TEST(AgentServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server({});
  EXPECT_EQ(roundTrip(server,
                     "GET /a HTTP/1.1\r\n\r\n"
                     "GET /b?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                     "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n"),
            reply(200, "OK", "GET /a", true) + reply(200, "OK", "GET /b?x=1", true) +
                reply(200, "OK", "GET /c", false));
}

TEST(AgentServerTest, RepliesOf400OrAboveCloseTheConnection) {
  RunningServer server({});
  EXPECT_EQ(roundTrip(server, "GET /missing HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"),
            reply(404, "Not Found", "GET /missing", false));
}

TEST(AgentServerTest, ARequestLimitPerConnectionClosesIt) {
  RunningServer server({.max_requests_per_connection = 2});
  EXPECT_EQ(roundTrip(server, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n"),
            reply(200, "OK", "GET /a", true) + reply(200, "OK", "GET /b", false));
}

TEST(AgentServerTest, ConnectionsOverTheLimitAreClosedUnanswered) {
  RunningServer server({.max_connections = 2});
  // Accepted in the order they were made: the first two hold both places
  // while they wait for their heads.
  int first = server.connect();
  int second = server.connect();
  int third = server.connect();
  EXPECT_EQ(readToEnd(third), "");
  ::close(third);

  sendAll(first, "GET /first HTTP/1.1\r\nConnection: close\r\n\r\n");
  sendAll(second, "GET /second HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(first), reply(200, "OK", "GET /first", false));
  EXPECT_EQ(readToEnd(second), reply(200, "OK", "GET /second", false));
  ::close(first);
  ::close(second);

  // Their places come free once their threads end.
  std::string later;
  for (int attempt = 0; attempt < 200 && later.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    later = roundTrip(server, "GET /later HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(later, reply(200, "OK", "GET /later", false));
}

TEST(AgentServerTest, EachPeerAddressHasItsOwnConnectionLimit) {
  RunningServer server({.max_connections_per_peer = 2});
  int first = server.connect("127.0.0.2");
  int second = server.connect("127.0.0.2");
  int third = server.connect("127.0.0.2");
  EXPECT_TRUE(closedWithin(third, 2s));
  ::close(third);
  EXPECT_EQ(roundTrip(server, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n"),
            reply(200, "OK", "GET /other", false));

  // One ends answered, the other as its client goes away; both places come
  // free once their threads end.
  sendAll(first, "GET /first HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(first), reply(200, "OK", "GET /first", false));
  ::close(first);
  ::close(second);
  const std::string again = "GET /again HTTP/1.1\r\nConnection: close\r\n\r\n";
  bool both = false;
  for (int attempt = 0; attempt < 200 && !both; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    int a = server.connect("127.0.0.2");
    int b = server.connect("127.0.0.2");
    for (int fd : {a, b}) {
      (void)::send(fd, again.data(), again.size(), MSG_NOSIGNAL);
    }
    both = readToEnd(a) == reply(200, "OK", "GET /again", false) &&
           readToEnd(b) == reply(200, "OK", "GET /again", false);
    ::close(a);
    ::close(b);
  }
  EXPECT_TRUE(both);
}

TEST(AgentServerTest, UntilARequestIsServedAConnectionHasTheShortLimit) {
  RunningServer server({.untrusted_timeout = 300ms});
  int silent = server.connect();
  int slow = server.connect();
  sendAll(slow, "GET /slow HT");
  EXPECT_TRUE(closedWithin(silent, 3s));
  EXPECT_TRUE(closedWithin(slow, 3s));
  ::close(silent);
  ::close(slow);

  // Once a request is served, the connection may idle past the short limit.
  int served = server.connect();
  sendAll(served, "GET /a HTTP/1.1\r\n\r\n");
  const std::string first = reply(200, "OK", "GET /a", true);
  std::string got(first.size(), '\0');
  EXPECT_EQ(::recv(served, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, first);
  std::this_thread::sleep_for(800ms);
  sendAll(served, "GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(served), reply(200, "OK", "GET /b", false));
  ::close(served);
}

TEST(AgentServerTest, AHeadThatDoesNotArriveInTimeIsDropped) {
  RunningServer server({.head_timeout = 200ms});
  int fd = server.connect();
  sendAll(fd, "GET /slow HT");
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);
}

TEST(AgentServerTest, ListenAddressesAreChecked) {
  struct Case {
    std::string addr, message;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"127.0.0.1", "invalid listen address 127.0.0.1"},
           {"[::1]", "invalid listen address [::1]"},
           {"127.0.0.1:99999", "invalid listen port in 127.0.0.1:99999"},
           {"127.0.0.1:x", "invalid listen port in 127.0.0.1:x"},
           {"node.example:80", "listen address host must be an IP address: node.example:80"},
       }) {
    auto server = Server::listen({.listen_addr = c.addr});
    ASSERT_FALSE(server) << c.addr;
    EXPECT_EQ(server.error().message(), c.message);
  }
  auto local = Server::listen({.listen_addr = "localhost:0"});
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE((*local)->address().starts_with("127.0.0.1:")) << (*local)->address();
}

}  // namespace
}  // namespace tarvik::agent

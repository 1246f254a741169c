// The agent's server on a real loopback socket: its limits on waiting and
// pending connections, head size and head time, pipelining, and refused
// requests.
#include "tarvik-agent/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::agent {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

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
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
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
  const std::string start = "GET /api/v1/ping HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
  // A complete head of exactly `size` bytes.
  auto head = [&](std::size_t size) {
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const std::string served = reply(200, "OK", "GET /api/v1/ping", false);
  const std::string refused =
      reply(431, "Request Header Fields Too Large", R"({"error":"request head too large"})", false);
  struct Case {
    const char* name;
    std::size_t limit;
    std::string request;  // sent whole, so the server has read all of it when it answers
    std::string want;
  };
  const Case cases[] = {
      {"at the limit", 1024, head(1024), served},
      {"over it, unfinished", 1024, start + std::string(1500, 'a'), refused},
      {"over it, whole in one read", 1024, head(1025), refused},
      {"over the default limit, whole", ServerOptions{}.max_head_bytes, head(20 * 1024), refused},
  };
  for (const auto& c : cases) {
    RunningServer server({.max_head_bytes = c.limit});
    EXPECT_EQ(roundTrip(server, c.request), c.want) << c.name;
  }
}

TEST(AgentServerTest, DamagedHeadsAndBodiesGet400) {
  RunningServer server({});
  for (const std::string& request : std::initializer_list<std::string>{
           "GET / HTTP/9\r\n\r\n",
           "GET /api/v1/ping HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
           "GET /api/v1/ping HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello",
           "GET /api/v1/ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           "\x16\x03\x01\x02\x01\x01\x01\xfc\x03\x03\r\n\r\n",
           // Answered at once, not at the head's time limit.
           "GET /api/v1/ping HTTP/1.1\nHost: n\n\n",
           "GET /api/v1/ping HTTP/1.1\r\nX: a\0b\r\n\r\n"s,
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
  EXPECT_EQ(
      roundTrip(server, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n"),
      reply(200, "OK", "GET /a", true) + reply(200, "OK", "GET /b", false));
}

// Sends a request on `fd` and reads the reply to the end.
std::string ask(int fd, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  return readToEnd(fd);
}

// Whether the connection is still open: nothing to read and no end yet.
bool stillOpen(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

// Opens a connection from `source` that sends the start of a head, and
// gives the server a moment to hold it as pending.
int slowHead(const RunningServer& server, const char* source) {
  int fd = server.connect(source);
  sendAll(fd, "GET /slow HTTP/1.1\r\nX-Slow: ");
  std::this_thread::sleep_for(100ms);
  return fd;
}

// What a slow head gets once finished.
std::string slowServed() { return reply(200, "OK", "GET /slow", false); }

// Sends the rest of a slow head and reads the reply to the end.
std::string finish(int fd) {
  const std::string rest = "1\r\nConnection: close\r\n\r\n";
  if (::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rest.size())) {
    return "";
  }
  return readToEnd(fd);
}

TEST(AgentServerTest, ConnectionsThatSentNothingHoldNoPlace) {
  RunningServer server({.max_connections = 1, .max_pending = 1, .max_pending_per_source = 1});
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(server.connect());
  int fd = server.connect();
  EXPECT_EQ(ask(fd, "/a"), reply(200, "OK", "GET /a", false));
  ::close(fd);
  for (int s : silent) {
    EXPECT_TRUE(stillOpen(s));
    ::close(s);
  }
}

TEST(AgentServerTest, TheOldestPendingConnectionOfASourceGivesWay) {
  RunningServer server({.max_pending = 4, .max_pending_per_source = 2});
  int first = slowHead(server, "127.0.0.2");
  int second = slowHead(server, "127.0.0.2");
  int third = slowHead(server, "127.0.0.2");
  EXPECT_TRUE(closedWithin(first, 2s));
  EXPECT_TRUE(stillOpen(second));
  EXPECT_EQ(finish(third), slowServed());
  EXPECT_EQ(finish(second), slowServed());
  for (int fd : {first, second, third}) ::close(fd);
}

TEST(AgentServerTest, WhenPendingPlacesRunOutTheSourceHoldingMostGivesWay) {
  RunningServer server({.max_pending = 4, .max_pending_per_source = 4});
  // 127.0.0.2 takes three places, 127.0.0.3 the fourth.
  std::vector<int> many;
  for (int i = 0; i < 3; ++i) many.push_back(slowHead(server, "127.0.0.2"));
  int lone = slowHead(server, "127.0.0.3");
  // A newcomer from 127.0.0.4 displaces the oldest of 127.0.0.2.
  int newcomer = slowHead(server, "127.0.0.4");
  EXPECT_TRUE(closedWithin(many[0], 2s));
  // 127.0.0.2's own newcomer, at its share, displaces its own oldest.
  many.push_back(slowHead(server, "127.0.0.2"));
  EXPECT_TRUE(closedWithin(many[1], 2s));
  // The sources holding one each keep theirs; so does 127.0.0.2's youngest.
  EXPECT_EQ(finish(lone), slowServed());
  EXPECT_EQ(finish(newcomer), slowServed());
  EXPECT_EQ(finish(many[3]), slowServed());
  for (int fd : many) ::close(fd);
  ::close(lone);
  ::close(newcomer);
}

TEST(AgentServerTest, ServedConnectionsAreNeverDisplaced) {
  RunningServer server({.max_connections = 2, .max_pending = 2, .max_pending_per_source = 2});
  int served = server.connect();
  sendAll(served, "GET /a HTTP/1.1\r\n\r\n");
  const std::string first = reply(200, "OK", "GET /a", true);
  std::string got(first.size(), '\0');
  ASSERT_EQ(::recv(served, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  ASSERT_EQ(got, first);
  // With one place left, each slow head displaces the one before it.
  int a = slowHead(server, "127.0.0.2");
  int b = slowHead(server, "127.0.0.3");
  EXPECT_TRUE(closedWithin(a, 2s));
  EXPECT_TRUE(stillOpen(served));
  EXPECT_EQ(ask(served, "/b"), reply(200, "OK", "GET /b", false));
  EXPECT_EQ(finish(b), slowServed());
  for (int fd : {served, a, b}) ::close(fd);
}

TEST(AgentServerTest, ASourceInGoodStandingTakesStrangersPlacesBeforeItsOwn) {
  RunningServer server({.max_pending = 4, .max_pending_per_source = 4});
  int first = server.connect("127.0.0.2");
  ASSERT_EQ(ask(first, "/a"), reply(200, "OK", "GET /a", false));
  ::close(first);
  std::vector<int> strangers;
  for (const char* s : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    strangers.push_back(slowHead(server, s));
  }
  // Each of the served source's parallel commands takes a stranger's
  // place, never one of its own.
  std::vector<int> own;
  for (int i = 0; i < 3; ++i) own.push_back(slowHead(server, "127.0.0.2"));
  for (int fd : own) EXPECT_EQ(finish(fd), slowServed());
  int open = 0;
  for (int fd : strangers) open += stillOpen(fd) ? 1 : 0;
  EXPECT_EQ(open, 1);
  for (int fd : own) ::close(fd);
  for (int fd : strangers) ::close(fd);
}

TEST(AgentServerTest, SilentConnectionsAreCappedPerSource) {
  RunningServer server({.max_waiting_per_source = 2});
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(server.connect("127.0.0.2"));
  // Accepted once the kernel stops holding them, in an order of its own:
  // one of the three goes as the third arrives, the others stay.
  std::vector<pollfd> polls;
  for (int fd : silent) polls.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  ASSERT_EQ(::poll(polls.data(), polls.size(), 4000), 1);
  std::this_thread::sleep_for(100ms);
  int open = 0;
  for (int fd : silent) open += stillOpen(fd) ? 1 : 0;
  EXPECT_EQ(open, 2);
  int other = server.connect("127.0.0.3");
  EXPECT_EQ(ask(other, "/other"), reply(200, "OK", "GET /other", false));
  ::close(other);
  for (int fd : silent) ::close(fd);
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

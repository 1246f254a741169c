// Our agent over plain HTTP against a stranger without the token, on real
// sockets: a refused request ends its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent_test_support.h"
#include "cluster/agent_client.h"
#include "net/http/client.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;

// A client socket on `source` connected to the agent on 127.0.0.1, or -1.
// Reads and the connect itself give up after `guard`.
int connectFrom(const char* source, int port, std::chrono::seconds guard) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = guard.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw request of `target`, signed for `node` as the tool signs.
std::string signedRequest(const Cluster& node, const std::string& target) {
  net::http::Request req{.url = agentBaseURL(node) + target};
  EXPECT_TRUE(applyAgentRequestAuth(req, node));
  std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

// One reply off `fd`: its head and its Content-Length body; short when the
// connection ends first.
std::string readReply(int fd) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  auto at = out.find("Content-Length: ");
  std::size_t want = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
  for (std::string body; body.size() < want;) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), want - body.size()), 0);
    if (n <= 0) return out + body;
    body.append(buf, static_cast<std::size_t>(n));
    if (body.size() == want) return out + body;
  }
  return out;
}

// Whether the agent closed the connection (rather than the read guard ending
// the wait).
bool closedByAgent(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

class AgentFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(agent_.failure(), "");
    node_ = AgentServiceHarness::nodeFor(agent_);
  }
  testing::AgentProcess agent_{{.tls = false}};
  Cluster node_;
};

TEST_F(AgentFloodTest, RefusedRequestsEndTheirConnections) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"no token", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"signed, no such path", signedRequest(node_, "/api/v1/nope"), "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    int fd = connectFrom("127.0.0.1", agent_.port(), 5s);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    std::string reply = readReply(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos)
        << c.name << ": " << reply;
    EXPECT_TRUE(closedByAgent(fd)) << c.name;
    ::close(fd);
  }
}

TEST_F(AgentFloodTest, ASignedConnectionServesSeveralRequests) {
  int fd = connectFrom("127.0.0.1", agent_.port(), 5s);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    std::string request = signedRequest(node_, "/api/v1/ping");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply = readReply(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << reply;
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos)
        << i << ": " << reply;
    EXPECT_NE(reply.find("\"version\""), std::string::npos) << i << ": " << reply;
  }
  ::close(fd);
}

}  // namespace
}  // namespace tarvik::cluster

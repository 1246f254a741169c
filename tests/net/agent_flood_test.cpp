// Our agent over plain HTTP against strangers without the token, on real
// sockets: a refused request ends its connection, and a flood of
// connections from one address or from many leaves the agent serving the
// tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "cluster/agent_client.h"
#include "net/http/client.h"
#include "support/temp_dir.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// From `source`, what a stranger without the token can do: `loiterers`
// connections that each send a request, read its 401 and wait, and
// `slow_heads` that send a request head a byte every 2 s; each connects
// again `reconnect` after the agent closes it.
class Stranger {
 public:
  Stranger(int port, int loiterers, int slow_heads, std::string source = "127.0.0.2",
           std::chrono::milliseconds reconnect = 50ms)
      : port_(port), source_(std::move(source)), reconnect_(reconnect) {
    for (int i = 0; i < loiterers + slow_heads; ++i) slots_.push_back({.slow = i >= loiterers});
    thread_ = std::thread([this] { run(); });
  }
  ~Stranger() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) abortClose(s.fd);
    }
  }
  int refusals() const { return refusals_.load(); }
  int connects() const { return connects_.load(); }

 private:
  static constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\n\r\n";
  static constexpr std::string_view kSlowHead = "GET /x HTTP/1.1\r\nHost: node\r\n\r\n";

  struct Slot {
    bool slow = false;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next{};  // of the next connect, or the slow head's next byte
    bool refused = false;
  };

  void open(Slot& s, Clock::time_point now) {
    s.fd = connectFrom(source_.c_str(), port_, 1s);
    if (s.fd < 0) {
      s.next = now + 50ms;
      return;
    }
    ++connects_;
    ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
    s.refused = false;
    s.sent = s.slow ? 0 : kRequest.size();
    if (!s.slow) (void)::send(s.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    s.next = now;
  }

  void drop(Slot& s, Clock::time_point now) {
    abortClose(s.fd);
    s.fd = -1;
    s.next = now + reconnect_;
  }

  void run() {
    std::vector<pollfd> polls;
    std::vector<Slot*> polled;
    char buf[4096];
    while (!stop_) {
      auto now = Clock::now();
      polls.clear();
      polled.clear();
      for (auto& s : slots_) {
        if (s.fd < 0 && now >= s.next) open(s, now);
        if (s.fd < 0) continue;
        if (s.slow && now >= s.next && s.sent < kSlowHead.size()) {
          (void)::send(s.fd, kSlowHead.data() + s.sent, 1, MSG_NOSIGNAL);
          ++s.sent;
          s.next = now + 2s;
        }
        polls.push_back({.fd = s.fd, .events = POLLIN, .revents = 0});
        polled.push_back(&s);
      }
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      now = Clock::now();
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) continue;
        Slot& s = *polled[i];
        ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
        if (n > 0) {
          if (!s.refused &&
              std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 401 ")) {
            s.refused = true;
            ++refusals_;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop(s, now);
        }
      }
    }
  }

  int port_;
  std::string source_;
  std::chrono::milliseconds reconnect_;
  std::vector<Slot> slots_;  // only the thread touches them until it is joined
  std::atomic<bool> stop_{false};
  std::atomic<int> refusals_{0};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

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

// 100 signed pings from 127.0.0.1, 60 ms apart, each on a connection of
// its own as the tool makes them: how many were served within 1 s, and
// what became of the others.
struct PacedPings {
  int served = 0;
  std::string misses;
};
PacedPings pacedSignedPings(const Cluster& node) {
  PacedPings p;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) std::this_thread::sleep_for(60ms);
    net::http::Request req{.url = agentBaseURL(node) + "/api/v1/ping", .timeout = 3s};
    EXPECT_TRUE(applyAgentRequestAuth(req, node));
    auto start = Clock::now();
    auto resp = net::http::perform(base::Context::background(), req);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (resp && resp->status == 200 && took <= 1s) {
      ++p.served;
    } else if (p.misses.size() < 1000) {
      p.misses += "\n" + std::to_string(i) + ": " +
                  (resp ? "HTTP " + std::to_string(resp->status) : resp.error().message()) +
                  " after " + std::to_string(took.count()) + " ms";
    }
  }
  return p;
}

// Waits until `ready` holds, up to 130 s: an instrumented agent on two busy
// cores closes most of a flood at accept, and answers each address's
// loiterers only now and then. A stranger whose connections kept losing
// their places is penalised, for up to a minute, before any of its
// loiterers is answered; on two cores that happens in about half the
// runs, so the wait outlasts two of the longest penalties.
bool eventuallyUnderFlood(const std::function<bool()>& ready) {
  for (auto end = Clock::now() + 130s; !ready(); std::this_thread::sleep_for(10ms)) {
    if (Clock::now() >= end) return false;
  }
  return true;
}

// The stranger keeps more connections than the agent has places, 64 of
// them slow heads; signed pings from another address are still served
// promptly. A few may miss on a loaded machine; a held agent misses all.
TEST_F(AgentFloodTest, AStrangersFloodLeavesRoomForSignedRequests) {
  Stranger stranger(agent_.port(), 80, 64);
  // Every one of its connections made, and refused as its own share of
  // places allows, before the tool asks.
  auto under_way = [&] { return stranger.connects() >= 80 + 64 && stranger.refusals() >= 8; };
  ASSERT_TRUE(eventuallyUnderFlood(under_way))
      << stranger.connects() << " connects, " << stranger.refusals() << " refusals";
  std::this_thread::sleep_for(300ms);

  PacedPings pings = pacedSignedPings(node_);
  EXPECT_GE(pings.served, 95) << pings.misses;
  // The stranger was at it all along: refused and closed again and again.
  EXPECT_GT(stranger.connects(), 2 * (80 + 64));
}

// Strangers on several addresses, each holding connections that were
// answered 401 and slow heads, reopened the moment the agent closes them:
// more connections than the agent has places, from more addresses than it
// has places per source, and the signed pings are served all the same.
TEST_F(AgentFloodTest, AFloodFromManyAddressesLeavesRoomForSignedRequests) {
  struct Case {
    const char* name;
    int addresses;              // 127.0.0.10 on
    int loiterers, slow_heads;  // of each address
  };
  const Case cases[] = {
      {"16 addresses, 6 answered and 3 slow heads each", 16, 6, 3},
      {"8 addresses, 8 slow heads each", 8, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Stranger>> strangers;
    for (int i = 0; i < c.addresses; ++i) {
      strangers.push_back(std::make_unique<Stranger>(agent_.port(), c.loiterers, c.slow_heads,
                                                     "127.0.0." + std::to_string(10 + i), 0ms));
    }
    auto total = [&](int (Stranger::*what)() const) {
      int n = 0;
      for (const auto& s : strangers) n += ((*s).*what)();
      return n;
    };
    auto under_way = [&] {
      for (const auto& s : strangers) {
        if (s->connects() < c.loiterers + c.slow_heads || s->refusals() < c.loiterers) return false;
      }
      return true;
    };
    ASSERT_TRUE(eventuallyUnderFlood(under_way))
        << total(&Stranger::connects) << " connects, " << total(&Stranger::refusals) << " refusals";
    std::this_thread::sleep_for(300ms);

    const int refusals_before = total(&Stranger::refusals);
    const int connects_before = total(&Stranger::connects);
    PacedPings pings = pacedSignedPings(node_);
    EXPECT_GE(pings.served, 95) << pings.misses;
    const int refusals = total(&Stranger::refusals) - refusals_before;
    const int connects = total(&Stranger::connects) - connects_before;
    // The flood went on throughout: each address connected again and again
    // (and, penalised for its refusals, was mostly closed at accept).
    EXPECT_GE(connects, c.addresses * (c.loiterers + c.slow_heads)) << connects;
    std::printf("[ %s ] %d of 100 pings served within 1 s; %d refusals, %d connects meanwhile\n",
                c.name, pings.served, refusals, connects);
  }
}

// The agent's CPU time so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::string stat = testing::readAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int openFiles(pid_t pid) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// With fewer files than its caps need, the agent says so at start; when
// silent connections take every file, its accepting thread waits for files
// to come back instead of spinning on a listener that stays readable, and
// serves again once they do.
TEST(AgentFileLimitTest, BelowItsCapsTheAgentSaysSoAndWaitsForFilesInsteadOfSpinning) {
  testing::AgentProcess agent({.tls = false, .open_files = 128});
  ASSERT_EQ(agent.failure(), "");
  // The warning is the line after the one the fixture waits for, and a
  // busy machine can run the test before the agent has written it.
  const std::string warning =
      "tarvik-agent: open-file limit 128 is below the 416 its connection limits need; "
      "connections will be refused when files run out (raise it with ulimit -n)\n";
  EXPECT_TRUE(eventuallyUnderFlood(
      [&] { return agent.log().find(warning) != std::string::npos; }))
      << agent.log();
  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    int fd = connectFrom(("127.0.3." + std::to_string(1 + i % 16)).c_str(), agent.port(), 2s);
    if (fd >= 0) silent.push_back(fd);
  }
  // Accepted once the kernel stops holding them, until the files run out.
  ASSERT_TRUE(eventuallyUnderFlood([&] { return openFiles(agent.pid()) >= 120; }))
      << openFiles(agent.pid()) << " files open";
  const double before = cpuSeconds(agent.pid());
  std::this_thread::sleep_for(1s);  // the span measured, not a wait for an event
  const double used = cpuSeconds(agent.pid()) - before;
  EXPECT_LT(used, 0.2) << used << " s of CPU in 1 s";
  for (int fd : silent) abortClose(fd);

  Cluster node = AgentServiceHarness::nodeFor(agent);
  net::http::Request req{.url = agentBaseURL(node) + "/api/v1/ping", .timeout = 5s};
  ASSERT_TRUE(applyAgentRequestAuth(req, node));
  auto resp = net::http::perform(base::Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
}

}  // namespace
}  // namespace tarvik::cluster

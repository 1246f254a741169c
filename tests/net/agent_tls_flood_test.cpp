// Our agent over TLS under a flood of connections that never finish their
// handshake, from many loopback addresses, while the tool's signed pings
// come from 50 ms away through a relay: each ping is tried once and must
// be answered within 2 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "cluster/agent_client.h"
#include "net/http/client.h"
#include "support/counting_proxy.h"
#include "tls_flood_support.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `addresses` loopback addresses (127.0.1.1 on), each keeping
// `per_address` connections that send a ClientHello `pace` per byte (or
// whole, at zero) and never go further; each is opened again the moment
// the agent closes it. One thread; it opens at most `max_rate` connections
// a second and `max_opens` in all.
class HelloFlood {
 public:
  struct Shape {
    int addresses = 64;
    int per_address = 4;
    std::chrono::milliseconds pace = 1000ms;
    int max_rate = 2000;
    int max_opens = 100000;
  };
  HelloFlood(int port, Shape shape) : port_(port), shape_(shape), hello_(clientHello()) {
    for (int a = 0; a < shape.addresses; ++a) {
      for (int i = 0; i < shape.per_address; ++i) {
        slots_.push_back({.source = "127.0.1." + std::to_string(1 + a), .address = a});
      }
    }
    closed_per_address_ = std::vector<std::atomic<int>>(static_cast<std::size_t>(shape.addresses));
    thread_ = std::thread([this] { run(); });
  }
  ~HelloFlood() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) abortClose(s.fd);
    }
  }
  int opens() const { return opens_.load(); }
  // Connections the agent closed.
  int closed() const { return closed_.load(); }
  // The fewest such connections of any one address.
  int fewestClosedOfAnAddress() const {
    int fewest = closed_.load();
    for (const auto& n : closed_per_address_) fewest = std::min(fewest, n.load());
    return fewest;
  }
  std::size_t helloSize() const { return hello_.size(); }

 private:
  struct Slot {
    std::string source;
    int address = 0;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next{};
  };

  bool open(Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.source.c_str(), &a.sin_addr);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(s.fd);
      s.fd = -1;
      return false;
    }
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
      ::close(s.fd);
      s.fd = -1;
      return false;
    }
    s.sent = 0;
    s.next = Clock::now();
    ++opens_;
    return true;
  }

  void send(Slot& s, Clock::time_point now) {
    if (s.sent >= hello_.size() || now < s.next) return;
    std::size_t n = shape_.pace.count() == 0 ? hello_.size() - s.sent : 1;
    ssize_t r = ::send(s.fd, hello_.data() + s.sent, n, MSG_NOSIGNAL);
    if (r > 0) s.sent += static_cast<std::size_t>(r);
    s.next = now + shape_.pace;
  }

  void run() {
    std::vector<pollfd> polls;
    std::vector<Slot*> polled;
    auto window = Clock::now();
    int opened_in_window = 0;
    char buf[16384];
    while (!stop_) {
      auto now = Clock::now();
      if (now - window >= 100ms) {
        window = now;
        opened_in_window = 0;
      }
      polls.clear();
      polled.clear();
      // Opening from where the last round stopped, so every address gets
      // its turn under the rate limit.
      const std::size_t start = first_;
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        Slot& s = slots_[(k + start) % slots_.size()];
        if (s.fd < 0 && opened_in_window < shape_.max_rate / 10 && opens_ < shape_.max_opens &&
            open(s)) {
          ++opened_in_window;
          first_ = (k + start + 1) % slots_.size();
        }
        if (s.fd < 0) continue;
        send(s, now);
        polls.push_back({.fd = s.fd, .events = POLLIN, .revents = 0});
        polled.push_back(&s);
      }
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) continue;
        Slot& s = *polled[i];
        ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ++closed_;
        ++closed_per_address_[static_cast<std::size_t>(s.address)];
        abortClose(s.fd);
        s.fd = -1;
      }
    }
  }

  int port_;
  Shape shape_;
  std::string hello_;
  std::vector<Slot> slots_;  // only the thread touches them until it is joined
  std::size_t first_ = 0;    // the slot to open first in the next round
  std::atomic<bool> stop_{false};
  std::atomic<int> opens_{0};
  std::atomic<int> closed_{0};
  std::vector<std::atomic<int>> closed_per_address_;
  std::thread thread_;
};

// Waits until `ready` holds, up to 30 s (an instrumented agent on a busy
// machine takes a while to close each address's connections four times).
bool eventually(const std::function<bool()>& ready) {
  for (auto end = Clock::now() + 30s; !ready(); std::this_thread::sleep_for(10ms)) {
    if (Clock::now() >= end) return false;
  }
  return true;
}

TEST(AgentTlsFloodTest, SlowHandshakesFromManyAddressesLeaveRoomForPingsFromAfar) {
  testing::AgentProcess agent;
  ASSERT_EQ(agent.failure(), "");
  // The tool, 50 ms away, is a source of its own, not the node's loopback.
  testing::CountingProxy relay(agent.port(), 50ms, "127.0.2.1");
  Cluster node = AgentServiceHarness::nodeFor(agent);
  node.agent.port = relay.port();

  HelloFlood::Shape shape;
  HelloFlood flood(agent.port(), shape);
  // The flood under way: the agent closed every address's connections
  // again and again.
  const int places = shape.addresses * shape.per_address;
  ASSERT_TRUE(eventually([&] { return flood.fewestClosedOfAnAddress() >= 4 * shape.per_address; }))
      << flood.opens() << " connections, " << flood.fewestClosedOfAnAddress()
      << " closed of the address with fewest";
  const int opens_before = flood.opens();
  auto start = Clock::now();
  Pings pings = signedPings(node, 100, 4);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const int opens = flood.opens() - opens_before;
  std::printf(
      "[ %d addresses x %d ] %d of 100 pings answered within 2 s in %lld ms; "
      "%d connections meanwhile\n",
      shape.addresses, shape.per_address, pings.served, static_cast<long long>(took.count()),
      opens);
  EXPECT_GE(pings.served, 95) << pings.misses;
  // The flood went on throughout.
  EXPECT_GE(opens, places) << opens;
}

}  // namespace
}  // namespace tarvik::cluster

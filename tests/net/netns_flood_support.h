// What the flood tests in a network namespace share: the namespace, in
// which any address of the test's IPv6 prefixes and of 127/8 is the
// loopback's; a flood that rotates its source through more addresses than
// the agent remembers; and a watch on the agent's memory, threads and
// descriptors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "support/process.h"
#include "tls_flood_support.h"

namespace tarvik::cluster::netns {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The flood's /48 and the operator's address, outside it; and the /32
// whose 65,536 /48s a flood of many sites rotates through.
inline constexpr const char* kFloodPrefix = "2001:db8:7::/48";
inline constexpr const char* kOperatorPrefix = "2001:db8:9::/48";
inline constexpr const char* kOperator = "2001:db8:9::1";
inline constexpr const char* kSitesPrefix = "fd07:7::/32";

// The operator's address in its i-th /64 of its /48: each a host the
// agent has never served.
inline std::string freshOperator(int i) {
  char text[64];
  std::snprintf(text, sizeof(text), "2001:db8:9:%x::1", i + 1);
  return text;
}

// Runs `body` on a thread of its own that has entered a new network
// namespace with its loopback up and both prefixes routed to it. Empty
// when it ran; else why the namespace could not be made.
inline std::string inNetworkNamespace(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "set", "lo", "up"},
             {"/usr/sbin/ip", "-6", "route", "add", "local", kFloodPrefix, "dev", "lo"},
             {"/usr/sbin/ip", "-6", "route", "add", "local", kOperatorPrefix, "dev", "lo"},
             {"/usr/sbin/ip", "-6", "route", "add", "local", kSitesPrefix, "dev", "lo"},
         }) {
      auto r = testing::runProcess(argv);
      if (r.code != 0) {
        why = argv[1] + " " + argv[2] + " failed: " + r.err;
        return;
      }
    }
    body();
  });
  t.join();
  return why;
}

// Keeps `slots` connections open to the agent's port, each from the next
// of `addresses` addresses in turn, each sending a whole ClientHello and
// nothing more; one is opened again the moment the agent closes it (or
// the flood gives up on it), at most `rate` a second. One thread.
class RotatingFlood {
 public:
  // The /64s of one /48; the /48s of one /32; IPv4 addresses.
  enum class Family { kIPv6, kIPv6Sites, kIPv4 };
  struct Shape {
    Family family = Family::kIPv6;
    int addresses = 65536;
    int slots = 256;
    int rate = 1000;
    // A connection the agent has not closed by then is reset by the flood
    // and opened again from the next address.
    std::chrono::milliseconds hold = 5000ms;
  };
  RotatingFlood(int port, Shape shape) : port_(port), shape_(shape), hello_(clientHello()) {
    fds_.assign(static_cast<std::size_t>(shape.slots), -1);
    thread_ = std::thread([this] { run(); });
  }
  ~RotatingFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) abortClose(fd);
    }
  }
  int opens() const { return opens_.load(); }

 private:
  // The i-th address: a /64 of the flood's /48, or a /48 of its /32, for
  // each i (and another host in it each time round), or 127.1.0.0 on.
  std::string address(int i) const {
    const int n = i % shape_.addresses, round = i / shape_.addresses;
    char text[64];
    if (shape_.family == Family::kIPv6) {
      std::snprintf(text, sizeof(text), "2001:db8:7:%x::%x", n, round + 1);
    } else if (shape_.family == Family::kIPv6Sites) {
      std::snprintf(text, sizeof(text), "fd07:7:%x::%x", n, round + 1);
    } else {
      std::snprintf(text, sizeof(text), "127.%d.%d.%d", 1 + n / 65536, n / 256 % 256, n % 256);
    }
    return text;
  }

  int open(const std::string& source) {
    const bool v6 = shape_.family != Family::kIPv4;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage from{}, to{};
    socklen_t len = 0;
    if (v6) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof(one));
      auto* f = reinterpret_cast<sockaddr_in6*>(&from);
      auto* t = reinterpret_cast<sockaddr_in6*>(&to);
      f->sin6_family = t->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, source.c_str(), &f->sin6_addr);
      t->sin6_addr = in6addr_loopback;
      t->sin6_port = htons(static_cast<uint16_t>(port_));
      len = sizeof(sockaddr_in6);
    } else {
      auto* f = reinterpret_cast<sockaddr_in*>(&from);
      auto* t = reinterpret_cast<sockaddr_in*>(&to);
      f->sin_family = t->sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &f->sin_addr);
      t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t->sin_port = htons(static_cast<uint16_t>(port_));
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    ++opens_;
    return fd;
  }

  void run() {
    std::vector<pollfd> polls;
    std::vector<std::size_t> polled;
    std::vector<bool> sent(fds_.size(), false);
    std::vector<Clock::time_point> opened_at(fds_.size());
    auto window = Clock::now();
    int opened_in_window = 0, next = 0;
    char buf[16384];
    while (!stop_) {
      auto now = Clock::now();
      if (now - window >= 100ms) {
        window = now;
        opened_in_window = 0;
      }
      polls.clear();
      polled.clear();
      for (std::size_t k = 0; k < fds_.size(); ++k) {
        if (fds_[k] >= 0 && now - opened_at[k] >= shape_.hold) {
          abortClose(fds_[k]);
          fds_[k] = -1;
        }
        if (fds_[k] < 0 && opened_in_window < shape_.rate / 10) {
          fds_[k] = open(address(next++));
          sent[k] = false;
          opened_at[k] = now;
          ++opened_in_window;
        }
        if (fds_[k] < 0) continue;
        if (!sent[k] && ::send(fds_[k], hello_.data(), hello_.size(), MSG_NOSIGNAL) > 0) {
          sent[k] = true;
        }
        polls.push_back({.fd = fds_[k], .events = POLLIN, .revents = 0});
        polled.push_back(k);
      }
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) continue;
        int& fd = fds_[polled[i]];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        abortClose(fd);
        fd = -1;
      }
    }
  }

  int port_;
  Shape shape_;
  std::string hello_;
  std::vector<int> fds_;  // only the thread touches them until it is joined
  std::atomic<bool> stop_{false};
  std::atomic<int> opens_{0};
  std::thread thread_;
};

// The most the agent held of memory, threads and descriptors while it
// was watched, sampled every 20 ms.
class Watch {
 public:
  explicit Watch(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Watch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakRssKb() const { return rss_kb_; }
  int peakThreads() const { return threads_; }
  int peakFiles() const { return files_; }

 private:
  void run() {
    const std::string dir = "/proc/" + std::to_string(pid_);
    while (!stop_) {
      std::ifstream status(dir + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) rss_kb_ = std::max(rss_kb_, std::atol(line.c_str() + 6));
        if (line.starts_with("Threads:"))
          threads_ = std::max(threads_, std::atoi(line.c_str() + 8));
      }
      std::error_code ec;
      int files = 0;
      for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++files;
      }
      files_ = std::max(files_, files);
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  long rss_kb_ = 0;  // the thread's until joined
  int threads_ = 0;
  int files_ = 0;
  std::thread thread_;
};

// Waits until the flood has opened `n` connections, up to 30 s.
inline bool opened(const RotatingFlood& flood, int n) {
  for (auto end = Clock::now() + 30s; flood.opens() < n; std::this_thread::sleep_for(10ms)) {
    if (Clock::now() >= end) return false;
  }
  return true;
}

}  // namespace tarvik::cluster::netns

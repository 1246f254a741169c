#include "support/counting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace tarvik::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The lowest port the kernel hands out for bind(0) and connect().
int ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 2048 ? low : 32768;
}

// Binds `fd` to a loopback port below the ephemeral range. Helpers that
// find a free port by binding port 0 and closing it again (to hand the
// number to a server they start) draw from the ephemeral range; were the
// relay given such a number in between, the other test's readiness probe
// would land here and be counted.
bool bindBelowEphemeralRange(int fd) {
  const int high = ephemeralLow();
  const int low = high > 12000 ? high - 10000 : 1025;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    sockaddr_in a = loopback(port(pick));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return true;
  }
  return false;
}

}  // namespace

CountingProxy::CountingProxy(int target_port) : target_port_(target_port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bindBelowEphemeralRange(fd_)) {
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ::listen(fd_, 64);
  port_ = boundPort(fd_);
  accept_ = std::thread([this] {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, c] { relay(c); });
    }
  });
}

CountingProxy::~CountingProxy() {
  stop_ = true;
  accept_.join();
  for (auto& t : relays_) t.join();
  ::close(fd_);
}

void CountingProxy::relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(target_port_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  char buf[16384];
  pollfd fds[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                   {.fd = server, .events = POLLIN, .revents = 0}};
  bool open = true;
  while (open && !stop_) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
        open = false;
    }
  }
  ::close(server);
  ::close(client);
}

int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int port = boundPort(fd);
  ::close(fd);
  return port;
}

}  // namespace tarvik::testing

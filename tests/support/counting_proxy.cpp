#include "support/counting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/ports.h"

namespace tarvik::testing {

CountingProxy::CountingProxy(int target_port, std::function<ClientFilter()> filter)
    : target_port_(target_port), filter_(std::move(filter)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)bindFreePort(fd_);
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
  sockaddr_in a = loopbackAddress(target_port_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  ClientFilter from_client = filter_ ? filter_() : ClientFilter{};
  char buf[16384];
  pollfd fds[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                   {.fd = server, .events = POLLIN, .revents = 0}};
  bool open = true;
  while (open && !stop_) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        open = false;
        break;
      }
      std::string out = i == 0 && from_client ? from_client(buf, static_cast<std::size_t>(n))
                                              : std::string(buf, static_cast<std::size_t>(n));
      if (!out.empty() && ::send(fds[1 - i].fd, out.data(), out.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(out.size()))
        open = false;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace tarvik::testing

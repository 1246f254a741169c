// A TCP relay on 127.0.0.1 in front of a loopback port that counts the
// connections it accepts: TLS passes through untouched, so a client that
// pins the server's certificate still talks to the server itself. Its port
// comes from support/ports.h, out of reach of other tests' port probes.
// It can hold every byte for a delay in each direction, as a link that far
// away would, and connect from another loopback address than 127.0.0.1
// (or from an IPv6 address to ::1), so that the server sees the far client
// as a source of its own, or pass the bytes of each direction through
// filters made for each connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik::testing {

// What of each read from the client goes on to the server, for one
// connection.
using ClientFilter = std::function<std::string(const char* data, std::size_t n)>;
// The same for both directions of one connection (empty: every byte passes).
// With `refuse` the connection is closed at once instead.
struct RelayFilters {
  ClientFilter to_server, to_client;
  bool refuse = false;
};

class CountingProxy {
 public:
  explicit CountingProxy(int target_port, std::chrono::milliseconds delay = {},
                         std::string source = "127.0.0.1",
                         std::function<ClientFilter()> filter = {});
  // Each connection's client bytes pass through a filter `filter` makes.
  CountingProxy(int target_port, std::function<ClientFilter()> filter)
      : CountingProxy(target_port, {}, "127.0.0.1", std::move(filter)) {}
  // Each connection's bytes, both ways, pass through the filters `filters`
  // makes.
  CountingProxy(int target_port, std::function<RelayFilters()> filters);
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_; }
  // Connections accepted from now on go to this port.
  void retarget(int target_port) { target_port_ = target_port; }
  // Ends every connection relayed now, at both ends, as a dropped link
  // would.
  void dropConnections();

 private:
  void start();
  void relay(int client);

  std::atomic<int> target_port_;
  std::chrono::milliseconds delay_;
  std::string source_;
  std::function<RelayFilters()> filters_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> relays_;  // guarded by mu_
  std::vector<int> open_;            // both sockets of each relay; guarded by mu_
  std::thread accept_;
};

}  // namespace tarvik::testing

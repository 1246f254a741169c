// A TCP relay on 127.0.0.1 in front of a loopback port that counts the
// connections it accepts: TLS passes through untouched, so a client that
// pins the server's certificate still talks to the server itself. Its port
// comes from support/ports.h, out of reach of other tests' port probes.
// It can hold every byte for a delay in each direction, as a link that far
// away would, and connect from another loopback address than 127.0.0.1, so
// that the server sees the far client as a source of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::testing {

class CountingProxy {
 public:
  explicit CountingProxy(int target_port, std::chrono::milliseconds delay = {},
                         std::string source = "127.0.0.1");
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void relay(int client);

  int target_port_;
  std::chrono::milliseconds delay_;
  std::string source_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> relays_;  // guarded by mu_
  std::thread accept_;
};

}  // namespace tarvik::testing

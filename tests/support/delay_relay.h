// A TCP relay on 127.0.0.1 in front of a loopback port that holds every
// byte for a fixed delay in each direction, as a link that far away would:
// TLS passes through untouched, so a client that pins the server's
// certificate still talks to the server itself, from `source` (a loopback
// address, so that the server sees the far client as a source of its own).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::testing {

class DelayRelay {
 public:
  DelayRelay(int target_port, std::chrono::milliseconds delay, std::string source = "127.0.0.1");
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  void relay(int client);

  int target_port_;
  std::chrono::milliseconds delay_;
  std::string source_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> relays_;  // guarded by mu_
  std::thread accept_;
};

}  // namespace tarvik::testing

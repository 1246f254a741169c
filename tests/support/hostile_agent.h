// A stand-in for a node agent that has turned hostile: it speaks TLS with a
// certificate of its own (so a node record can pin it like a real agent),
// reads each request head and answers with a reply that never fits: a huge
// body, an endless chunked body, one enormous header line or header lines
// without end. Each connection is served on its own thread until the client
// goes away; the destructor cuts the connections that are left.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tarvik::testing {

enum class HostileReply {
  kHugeBody,         // Content-Length 1 GiB, then that many bytes
  kEndlessChunked,   // chunked, 64 KiB chunks without a last one
  kLongHeaderLine,   // one header line of 10 MB, then an empty JSON object
  kEndlessHeaders,   // short header lines without end
};

// "huge body", "endless chunked body", "long header line", "endless headers".
const char* hostileReplyName(HostileReply reply);

class HostileAgent {
 public:
  explicit HostileAgent(HostileReply reply);
  ~HostileAgent();
  HostileAgent(const HostileAgent&) = delete;
  HostileAgent& operator=(const HostileAgent&) = delete;

  // Empty when it listens; else why it does not.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  // The SHA-256 of the certificate's DER, lower-case hex: the pin to store.
  const std::string& fingerprint() const { return fingerprint_; }
  // How many requests arrived so far.
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  HostileReply reply_;
  TempDir dir_;
  std::string failure_;
  std::string fingerprint_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace tarvik::testing

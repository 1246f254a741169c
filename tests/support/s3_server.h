// The S3-compatible server for tests: s3rver (from tests/support/s3, put
// there by scripts/setup) on 127.0.0.1 behind our signature-checking proxy
// (verify_proxy.py on Debian's botocore). Both are stopped by their pids.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tarvik::testing {

class S3Server {
 public:
  // Starts both with one bucket; null with the reason in `why` when either
  // could not start (s3rver not installed, python3-botocore missing).
  static std::unique_ptr<S3Server> start(const std::string& dir, const std::string& bucket,
                                         const std::string& access_key,
                                         const std::string& secret_key, std::string* why);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // "127.0.0.1:<proxy port>": what clients talk to.
  std::string endpoint() const;
  // Where s3rver keeps the bucket's objects.
  const std::string& dataDir() const { return data_; }

 private:
  S3Server() = default;
  pid_t server_ = -1;
  pid_t proxy_ = -1;
  int proxy_port_ = 0;
  std::string data_;
};

}  // namespace tarvik::testing

// The agent's HTTP interface: GET /api/v1/ping, /api/v1/stats, /api/v1/top
// and /api/v1/du, each behind the bearer token and, when configured, the
// request signature. Refused requests get 401 with no detail, but for a
// client that signed with the secret: its stale stamp is named, and a full
// nonce cache is 503.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "auth.h"
#include "config.h"
#include "server.h"
#include "stats.h"

namespace tarvik::agent {

class Api {
 public:
  // `stop` cuts long samples and walks short.
  Api(const Config& config, const std::atomic<bool>& stop);
  [[nodiscard]] HttpReply handle(const HttpRequest& req, const std::string& peer);

 private:
  HttpReply route(const HttpRequest& req);
  void logRejected(const HttpRequest& req, const std::string& peer);

  Authenticator auth_;
  CpuUsage cpu_;
  const std::atomic<bool>& stop_;
  std::mutex log_mu_;
  std::int64_t log_minute_ = 0;  // guarded by log_mu_
  int logged_this_minute_ = 0;   // guarded by log_mu_
};

}  // namespace tarvik::agent

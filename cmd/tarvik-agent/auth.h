// Who may ask the agent anything: every request must carry the bearer
// token; with a request secret it must also be signed over its request
// target as sent, stamped within ±120 s of the agent's clock, and use a
// nonce not seen with that stamp. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "http_request.h"
#include "nonce_cache.h"

namespace tarvik::agent {

inline constexpr std::int64_t kMaxSkewSeconds = 120;

// Nonces held at once: a stamp's second is remembered for up to 241 s
// (a client clock 120 s ahead of the agent's), so this holds every nonce
// at 2,000 signed requests a second from such a client, and at 4,000 from
// one whose clock agrees (121 s): ten times the tool's busiest use, a
// dashboard of many nodes with several commands at once. The cache then
// takes 8 to 16 MB, and gives it back as the seconds go; at 1,000 a
// second, 2 to 4 MB. Past that rate the oldest seconds are forgotten
// early and stamps as old refused as busy, so the window narrows while
// such a rate lasts instead of refusing every client.
inline constexpr std::size_t kMaxNonces = 1 << 19;

class Authenticator {
 public:
  enum class Verdict {
    kAllowed,
    kRefused,       // no right token, or no valid signature
    kStampRefused,  // signed with the secret, but stamped outside the window
    kBusy,          // signed, but the nonce cache is full
  };

  // `token` must not be blank; a blank `secret` switches signatures off.
  Authenticator(std::string token, std::string secret, std::size_t max_nonces = kMaxNonces);

  // Whether the request may be served at Unix time `now`. A signed request
  // that passes uses up its nonce. Why a request failed is told only to
  // one that proved it holds the secret.
  [[nodiscard]] Verdict check(const HttpRequest& req, std::int64_t now);

 private:
  std::string expected_authorization_;
  std::string secret_;
  std::mutex mu_;
  NonceCache nonces_;         // guarded by mu_
  std::size_t released_ = 0;  // guarded by mu_
  void giveBack();            // under mu_
};

}  // namespace tarvik::agent

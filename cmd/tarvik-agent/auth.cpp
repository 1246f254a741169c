#include "auth.h"

#include <malloc.h>

#include <charconv>

#include "agentapi/signing.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace tarvik::agent {
namespace {

// Enough for any honest client (the tool sends 24 hex digits); a cap keeps
// the work of hashing one bounded.
constexpr std::size_t kMaxNonceBytes = 128;
// Nonce tables let go before the C library is asked to hand memory back.
constexpr std::size_t kGiveBackBytes = 1 << 20;

bool parseUnix(const std::string& text, std::int64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

Authenticator::Authenticator(std::string token, std::string secret, std::size_t max_nonces)
    : expected_authorization_("Bearer " + std::string(base::trimSpace(token))),
      secret_(base::trimSpace(secret)),
      nonces_(kMaxSkewSeconds, max_nonces) {}

void Authenticator::giveBack() {
  // The tables of a burst's seconds are many small blocks, in the arenas
  // of the threads that grew them; the C library keeps freed ones for
  // itself unless asked to hand them back.
  released_ += nonces_.takeReleased();
  if (released_ < kGiveBackBytes) return;
  released_ = 0;
  malloc_trim(0);
}

Authenticator::Verdict Authenticator::check(const HttpRequest& req, std::int64_t now) {
  {
    // Every request moves the window on, so that a past burst's nonces go
    // while the tool asks only now and then.
    std::lock_guard lock(mu_);
    nonces_.prune(now);
    giveBack();
  }
  const std::string* auth = req.header("Authorization");
  if (auth == nullptr || !crypto::constantTimeEqual(*auth, expected_authorization_)) {
    return Verdict::kRefused;
  }
  if (secret_.empty()) return Verdict::kAllowed;
  const std::string* ts = req.header(agentapi::kHeaderTimestamp);
  const std::string* nonce = req.header(agentapi::kHeaderNonce);
  const std::string* sig = req.header(agentapi::kHeaderSignature);
  if (ts == nullptr || nonce == nullptr || sig == nullptr) return Verdict::kRefused;
  if (nonce->empty() || nonce->size() > kMaxNonceBytes) return Verdict::kRefused;
  std::int64_t stamp = 0;
  if (!parseUnix(*ts, stamp)) return Verdict::kRefused;
  std::string want = agentapi::requestSignature(secret_, req.method, req.target, *ts, *nonce);
  if (!crypto::constantTimeEqual(base::toLower(*sig), want)) return Verdict::kRefused;
  if (stamp < now - kMaxSkewSeconds || stamp > now + kMaxSkewSeconds) {
    return Verdict::kStampRefused;
  }
  std::lock_guard lock(mu_);
  const auto use = nonces_.use(stamp, *nonce, now);
  giveBack();
  switch (use) {
    case NonceCache::Use::kFresh:
      return Verdict::kAllowed;
    case NonceCache::Use::kReplayed:
      return Verdict::kRefused;
    case NonceCache::Use::kFull:
      return Verdict::kBusy;
  }
  return Verdict::kRefused;
}

}  // namespace tarvik::agent

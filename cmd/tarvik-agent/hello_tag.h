// The tags by which the operator's tool is known in its TLS ClientHello
// (agentapi::helloTag), before the agent gives its connection a place.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "auth.h"
#include "nonce_cache.h"

namespace tarvik::agent {

// A tag's minute is taken within the clock skew that signed requests
// allow, widened by the minute itself: from kMaxSkewSeconds + 60 s before
// the agent's clock to kMaxSkewSeconds after it.
inline constexpr std::int64_t kHelloTagWindowSeconds = kMaxSkewSeconds + 60;
// Tags remembered at once, so that each is taken once: 8 bytes each, over
// the five minutes a tag's minute is taken, 54 of the tool's new
// connections a second (a command opens one per node, a dashboard keeps
// its own). Only tags made with the secret are added. Past this the
// oldest minutes go early, and a tag of theirs counts as none: its
// connection is served as any other.
inline constexpr std::size_t kMaxHelloTags = 1 << 14;

class HelloTags {
 public:
  // A blank `secret` knows no tag.
  explicit HelloTags(std::string secret, std::size_t cap = kMaxHelloTags);

  // Whether `protocol`, the first ALPN protocol of a ClientHello, is a tag
  // made with the secret, of a minute within the window at Unix time
  // `now`, and not offered before: a copied tag is taken at most once, by
  // whichever connection offers it first.
  [[nodiscard]] bool known(std::string_view protocol, std::int64_t now);

 private:
  std::string secret_;
  std::mutex mu_;
  NonceCache seen_;  // guarded by mu_; stamped with the tag's minute in seconds
};

}  // namespace tarvik::agent

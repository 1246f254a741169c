// The nonces of signed requests, each usable once for as long as a
// request that carries it could be replayed. A signature covers its
// stamp, so a replay carries the same stamp, and a stamp is accepted only
// within `window` seconds of the agent's clock: each stamp's second keeps
// its own nonces, and a second is forgotten whole once the clock is more
// than `window` past it. Each nonce is held as 8 bytes of its hash in an open table per
// second, so the cache's memory follows the rate of requests of the last
// few minutes and is given back as the seconds go. At its cap the oldest
// seconds go early and their stamps are refused from then on. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace tarvik::agent {

class NonceCache {
 public:
  enum class Use {
    kFresh,     // not seen: now it has been
    kReplayed,  // seen before
    kFull,      // the cache holds `cap` nonces of this stamp's second and
                // later ones, or this stamp's second was forgotten early
  };

  NonceCache(std::int64_t window, std::size_t cap) : window_(window), cap_(cap) {}

  // A request stamped `stamp` (within `window` of `now`) with `nonce`.
  Use use(std::int64_t stamp, std::string_view nonce, std::int64_t now);

  // Forgets the seconds whose stamps are refused at `now`.
  void prune(std::int64_t now);
  // Bytes of tables let go since the last call.
  std::size_t takeReleased();

  std::size_t size() const { return size_; }
  // Bytes its tables take.
  std::size_t bytes() const;

 private:
  struct Second {
    std::vector<std::uint64_t> slots;  // 0 is free; a power of two long
    std::size_t used = 0;
  };
  void forgetOldest();
  static bool contains(const Second& s, std::uint64_t h);
  static void insert(Second& s, std::uint64_t h);  // not there yet, with room

  std::int64_t window_;
  std::size_t cap_;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
  // Stamps below this are refused: their seconds were forgotten early.
  std::int64_t floor_ = INT64_MIN;
  std::map<std::int64_t, Second> seconds_;
};

}  // namespace tarvik::agent

#include "nonce_cache.h"

#include <functional>
#include <string_view>

namespace tarvik::agent {
namespace {

constexpr std::size_t kFirstSlots = 64;

}  // namespace

bool NonceCache::contains(const Second& s, std::uint64_t h) {
  const std::size_t mask = s.slots.size() - 1;
  for (std::size_t i = h & mask; s.slots[i] != 0; i = (i + 1) & mask) {
    if (s.slots[i] == h) return true;
  }
  return false;
}

void NonceCache::insert(Second& s, std::uint64_t h) {
  const std::size_t mask = s.slots.size() - 1;
  std::size_t i = h & mask;
  while (s.slots[i] != 0) i = (i + 1) & mask;
  s.slots[i] = h;
  ++s.used;
}

void NonceCache::forgetOldest() {
  size_ -= seconds_.begin()->second.used;
  released_ += seconds_.begin()->second.slots.capacity() * sizeof(std::uint64_t);
  seconds_.erase(seconds_.begin());
}

void NonceCache::prune(std::int64_t now) {
  while (!seconds_.empty() && seconds_.begin()->first < now - window_) forgetOldest();
}

std::size_t NonceCache::takeReleased() {
  std::size_t n = released_;
  released_ = 0;
  return n;
}

NonceCache::Use NonceCache::use(std::int64_t stamp, std::string_view nonce, std::int64_t now) {
  prune(now);
  // Only the key's holder adds nonces, so a collision of hashes can only
  // refuse one of its own requests, once in 2^64.
  std::uint64_t h = std::hash<std::string_view>{}(nonce);
  if (h == 0) h = 1;
  if (stamp < floor_) return Use::kFull;
  // A nonce is used once whatever its stamp, as long as it is remembered.
  for (const auto& [second, seen] : seconds_) {
    if (contains(seen, h)) return Use::kReplayed;
  }
  // Full: the oldest seconds before this stamp's are forgotten early, and
  // their stamps are no longer taken, so none of their nonces can come
  // again; the window narrows while the rate lasts, instead of refusing
  // every request until the seconds age out.
  while (size_ >= cap_ && !seconds_.empty() && seconds_.begin()->first < stamp) {
    floor_ = seconds_.begin()->first + 1;
    forgetOldest();
  }
  if (size_ >= cap_) return Use::kFull;
  Second& s = seconds_[stamp];
  if (s.slots.empty()) s.slots.assign(kFirstSlots, 0);
  // At most half full, so that probes stay short.
  if (2 * (s.used + 1) > s.slots.size()) {
    Second grown{.slots = std::vector<std::uint64_t>(2 * s.slots.size(), 0), .used = 0};
    for (std::uint64_t old : s.slots) {
      if (old != 0) insert(grown, old);
    }
    s = std::move(grown);
  }
  insert(s, h);
  ++size_;
  return Use::kFresh;
}

std::size_t NonceCache::bytes() const {
  std::size_t n = 0;
  for (const auto& [stamp, s] : seconds_) n += s.slots.capacity() * sizeof(std::uint64_t);
  return n;
}

}  // namespace tarvik::agent

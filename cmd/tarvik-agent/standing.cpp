/*
 * Two tables share one mutex: good-standing expiries by key, and strikes by group beside a list
 * ordering those groups by latest strike. A served reply fills the first; a bad ending goes
 * through struck(), which finds or makes the entry, then strike(), which sets the penalty. Lookups
 * try good standing first, so it hides the group's strikes.
 */
#include "standing.h"

#include <algorithm>

namespace tarvik::agent {

bool Standings::good(const std::string& key, Clock::time_point now) const {
  auto it = good_until_.find(key);
  return it != good_until_.end() && now < it->second;
}

Standings::Record Standings::of(const Source& source, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (good(source.key, now)) return {.standing = Standing::kGood, .strikes = 0};
  auto it = strikes_.find(source.group);
  if (it == strikes_.end()) return {};
  const Entry& e = it->second;
  const int strikes = now - e.last_strike < rules_.forget_after ? e.strikes : 0;
  if (now < e.penalised_until) return {.standing = Standing::kPenalised, .strikes = strikes};
  return {.standing = Standing::kNone, .strikes = strikes};
}

void Standings::served(const Source& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (source.key == source.group) {
    if (auto it = strikes_.find(source.group); it != strikes_.end()) {
      by_strike_.erase(it->second.order);
      strikes_.erase(it);
    }
  }
  const auto until = now + rules_.good_for;
  if (auto it = good_until_.find(source.key); it != good_until_.end()) {
    it->second = until;
    return;
  }
  if (good_until_.size() >= rules_.max_good) {
    std::erase_if(good_until_, [&](const auto& item) { return now >= item.second; });
  }
  if (good_until_.size() >= rules_.max_good) {
    // Each expiry is good_for after its reply, so the earliest belongs to the source served
    // longest ago.
    good_until_.erase(
        std::min_element(good_until_.begin(), good_until_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  good_until_.emplace(source.key, until);
}

Standings::Entry& Standings::struck(const std::string& group, Clock::time_point now) {
  auto it = strikes_.find(group);
  if (it == strikes_.end()) {
    if (strikes_.size() >= rules_.max_sources && !by_strike_.empty()) {
      // The argument is the list node's own string, so the map entry must go before the node.
      strikes_.erase(by_strike_.front());
      by_strike_.pop_front();
    }
    by_strike_.push_back(group);
    try {
      it = strikes_.emplace(group, Entry{}).first;
    } catch (...) {
      // Both containers must hold the same groups, so a failed insertion takes its list node back.
      by_strike_.pop_back();
      throw;
    }
    it->second.order = std::prev(by_strike_.end());
  } else {
    // Splicing keeps the iterator in `order` valid.
    by_strike_.splice(by_strike_.end(), by_strike_, it->second.order);
  }
  Entry& e = it->second;
  if (now - e.last_strike >= rules_.forget_after) {
    e.strikes = 0;
    e.stale_stamps = 0;
  }
  e.last_strike = now;
  return e;
}

void Standings::strike(Entry& e, Clock::time_point now) {
  // With the defaults, strike 9 costs 1 s, strike 10 2 s, strike 14 32 s, and strike 15 is cut
  // from 64 s to 60 s. Beyond 30 the shift is skipped, so it cannot overflow.
  int beyond = ++e.strikes - rules_.free_strikes;
  if (beyond <= 0) return;
  std::chrono::milliseconds penalty = rules_.longest;
  if (beyond <= 30) {
    penalty = std::min(penalty,
                       rules_.first_penalty * (std::chrono::milliseconds::rep{1} << (beyond - 1)));
  }
  e.penalised_until = std::max(e.penalised_until, now + penalty);
}

void Standings::unserved(const Source& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (good(source.key, now)) return;
  strike(struck(source.group, now), now);
}

void Standings::staleStamp(const Source& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (good(source.key, now)) return;
  Entry& e = struck(source.group, now);
  // By default the 4th stale stamp is the first strike, so on a fresh entry the 12th brings the
  // first penalty.
  if (++e.stale_stamps <= rules_.free_stale_stamps) return;
  strike(e, now);
}

}  // namespace tarvik::agent

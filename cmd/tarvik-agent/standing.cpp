#include "standing.h"

#include <algorithm>

namespace tarvik::agent {

Standings::Record Standings::of(const std::string& source, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return {};
  const Entry& e = it->second;
  if (now < e.good_until) return {.standing = Standing::kGood, .strikes = 0};
  const int strikes = now - e.last_strike < rules_.forget_after ? e.strikes : 0;
  if (now < e.penalised_until) return {.standing = Standing::kPenalised, .strikes = strikes};
  return {.standing = Standing::kNone, .strikes = strikes};
}

void Standings::served(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (Entry* e = entry(source, now); e != nullptr) *e = Entry{.good_until = now + rules_.good_for};
}

void Standings::unserved(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry* e = entry(source, now);
  if (e == nullptr || now < e->good_until) return;
  if (now - e->last_strike >= rules_.forget_after) e->strikes = 0;
  e->last_strike = now;
  int beyond = ++e->strikes - rules_.free_strikes;
  if (beyond <= 0) return;
  std::chrono::milliseconds penalty = rules_.longest;
  if (beyond <= 30) {
    penalty = std::min(penalty,
                       rules_.first_penalty * (std::chrono::milliseconds::rep{1} << (beyond - 1)));
  }
  e->penalised_until = std::max(e->penalised_until, now + penalty);
}

bool Standings::expired(const Entry& e, Clock::time_point now) const {
  return now >= e.good_until && now >= e.penalised_until &&
         (e.strikes == 0 || now - e.last_strike >= rules_.forget_after);
}

Standings::Entry* Standings::entry(const std::string& source, Clock::time_point now) {
  if (auto it = entries_.find(source); it != entries_.end()) return &it->second;
  // Looking through the whole table at most once a second keeps a flood
  // of new sources from costing a pass each.
  if (entries_.size() >= rules_.max_sources && now - last_prune_ >= std::chrono::seconds(1)) {
    last_prune_ = now;
    std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
  }
  if (entries_.size() >= rules_.max_sources) return nullptr;
  return &entries_[source];
}

}  // namespace tarvik::agent

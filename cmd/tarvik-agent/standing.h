// What the agent remembers of each source (an IPv4 address, or an IPv6
// /64) between its connections: whether one of them was served recently,
// and the penalty it has earned with connections that ended unserved.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvik::agent {

struct StandingRules {
  // A source with a reply below 400 within this is in good standing: it is
  // never penalised, and its pending connections never give way to a
  // source without that standing. Longer than the tool's pauses between
  // commands on a working day's session.
  std::chrono::minutes good_for{30};
  // Connections that may end unserved (timed out, given way, refused a
  // place, or answered 400 or above) before the source is penalised: a
  // burst of the tool's commands that lost their places, or a few
  // mistakes, costs nothing.
  int free_strikes = 8;
  // The penalty for the first strike beyond those; it doubles with each
  // further strike, up to `longest`. While penalised, the source's new
  // connections are closed at accept, before any TLS.
  std::chrono::milliseconds first_penalty{1000};
  std::chrono::milliseconds longest{60000};
  // Strikes older than this are forgotten.
  std::chrono::minutes forget_after{10};
  // Sources remembered at once, each a few dozen bytes; when all of them
  // have something to remember, a new one is not (and is never penalised).
  std::size_t max_sources = 4096;
};

class Standings {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Standing { kGood, kNone, kPenalised };
  struct Record {
    Standing standing = Standing::kNone;
    int strikes = 0;  // not yet forgotten; 0 in good standing
  };

  explicit Standings(StandingRules rules = {}) : rules_(rules) {}

  Record of(const std::string& source, Clock::time_point now) const;
  // A reply below 400 went to `source`: its strikes and penalty are gone.
  void served(const std::string& source, Clock::time_point now);
  // A connection from `source` ended unserved.
  void unserved(const std::string& source, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point good_until{};
    Clock::time_point penalised_until{};
    Clock::time_point last_strike{};
    int strikes = 0;
  };
  bool expired(const Entry& e, Clock::time_point now) const;
  // An entry for `source`, or null when the table is full.
  Entry* entry(const std::string& source, Clock::time_point now);

  StandingRules rules_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  Clock::time_point last_prune_{};                  // guarded by mu_
};

}  // namespace tarvik::agent

// What the agent remembers of each source between its connections: whether
// one of them was served recently, and the penalty it has earned with
// connections that ended unserved.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvik::agent {

// Who a connection comes from, as bytes. `key` is the host: an IPv4
// address, or the /64 of an IPv6 one, as one host is often given a whole
// /64. `group` is what one holder of addresses has at least: the IPv4
// address again, or the IPv6 /48, as a site is given one and can connect
// from any of its 65,536 /64s. Good standing is the key's, earned by its
// own served replies; places and strikes are the group's, so that a host
// that rotates through its prefix takes turns as one source.
struct Source {
  std::string key;
  std::string group;
  bool operator==(const Source&) const = default;
};

struct StandingRules {
  // A source with a reply below 400 within this is in good standing: it is
  // never penalised, and its connections never give way to a source
  // without that standing. A day, so that an operator who was answered
  // once keeps its turn across a working day's pauses and into the next
  // morning, however long the node was flooded meanwhile.
  std::chrono::minutes good_for{24 * 60};
  // Connections that may end unserved (timed out, given way, refused a
  // place, or answered 400 or above) before the source is penalised: a
  // burst of the tool's commands that lost their places, or a few
  // mistakes, costs nothing.
  int free_strikes = 8;
  // Requests signed with the secret but stamped outside the agent's clock
  // window that cost nothing, before each further one is a strike: a
  // workstation whose clock is wrong hears why a few times before it is
  // treated as anyone else, while a stale request replayed, which is all a
  // stranger can do with a captured one, is penalised as any stranger.
  int free_stale_stamps = 3;
  // The penalty for the first strike beyond those; it doubles with each
  // further strike, up to `longest`. While penalised, the source's new
  // connections are closed at accept, before any TLS.
  std::chrono::milliseconds first_penalty{1000};
  std::chrono::milliseconds longest{60000};
  // Strikes older than this are forgotten.
  std::chrono::minutes forget_after{10};
  // Groups with strikes remembered at once, each a few dozen bytes; when
  // a new one must be remembered, the one that struck least recently is
  // forgotten. Sources in good standing are kept apart, so no number of
  // strangers pushes them out.
  std::size_t max_sources = 4096;
  // Sources in good standing remembered at once: only authenticated
  // replies add one, so this holds every workstation and tunnel of the
  // operator many times over; when full, the one served longest ago goes.
  std::size_t max_good = 1024;
};

class Standings {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Standing { kGood, kNone, kPenalised };
  struct Record {
    Standing standing = Standing::kNone;
    int strikes = 0;  // the group's, not yet forgotten; 0 in good standing
  };

  explicit Standings(StandingRules rules = {}) : rules_(rules) {}

  Record of(const Source& source, Clock::time_point now) const;
  // A reply below 400 went to `source`: it is in good standing, and when
  // it is its own group, its strikes and penalty are gone.
  void served(const Source& source, Clock::time_point now);
  // A connection from `source` ended unserved: a strike for its group,
  // unless the source is in good standing.
  void unserved(const Source& source, Clock::time_point now);
  // A request from `source` was signed with the secret but stamped outside
  // the window: a strike as unserved() past the group's first
  // `free_stale_stamps` of them.
  void staleStamp(const Source& source, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point penalised_until{};
    Clock::time_point last_strike{};
    int strikes = 0;
    int stale_stamps = 0;                    // forgotten with the strikes
    std::list<std::string>::iterator order;  // its place in by_strike_
  };
  bool good(const std::string& key, Clock::time_point now) const;
  // The group's entry, made or moved to the most recently struck end, with
  // strikes older than forget_after forgotten. Under mu_.
  Entry& struck(const std::string& group, Clock::time_point now);
  void strike(Entry& e, Clock::time_point now);  // under mu_

  StandingRules rules_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> good_until_;  // guarded by mu_
  std::unordered_map<std::string, Entry> strikes_;                 // guarded by mu_
  std::list<std::string>
      by_strike_;  // strikes_'s keys, least recently struck first; guarded by mu_
};

}  // namespace tarvik::agent

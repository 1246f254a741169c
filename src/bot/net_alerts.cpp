/*
 * Decides which interfaces carried traffic at or above their node's threshold for a whole window,
 * and hands one alert text for each to a sink. evaluateSustainedNetAlerts picks the nodes with the
 * rule enabled, reads and measures their histories in parallel through readNode, then runs
 * applyReading in list order on the calling thread. That last phase alone touches NetAlertState,
 * which chooses between a new alert and silence during the cooldown. Each reading must therefore
 * be complete before the first state change.
 */
#include "bot/net_alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/parallel.h"
#include "base/text.h"
#include "cluster/alert_limits.h"
#include "cluster/iface_filter.h"
#include "cluster/normalize.h"
#include "history/jsonl_file.h"
#include "history/percentile.h"

namespace tarvik::bot {
namespace {

// These stand in for policy values below 1, so a policy of 0 gives a 60 minute window and a 30
// minute cooldown.
constexpr std::int64_t kDefaultWindowMinutes = 60;
constexpr std::int64_t kDefaultCooldownMinutes = 30;
// The closing "|" is part of the prefix so that node "n1" does not also match the keys of node
// "n10".
std::string nodePrefix(const std::string& node_id) { return node_id + "|"; }

// Works on a sorted map, where the keys sharing a prefix lie next to each other: it starts at the
// first one and stops at the first key without the prefix. A null `keep` erases them all. The
// caller holds the state's lock.
template <typename Map>
void eraseNodeKeys(Map& map, const std::string& prefix, const std::set<std::string>* keep) {
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
    if (keep && keep->contains(it->first)) {
      ++it;
    } else {
      // erase returns the following element; advancing the erased iterator would be undefined.
      it = map.erase(it);
    }
  }
}

// What AggregateNodeSeries gives for each candidate, in one walk of the
// snapshots: per snapshot the first sample of each name, sorted by time.
std::vector<std::vector<history::NodeSamplePoint>> candidateSeries(
    const std::vector<history::NetworkSnapshot>& snapshots, const std::vector<std::string>& names) {
  // The keys are views into `names`, which must outlive the map.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<std::vector<history::NodeSamplePoint>> series(names.size());
  // snapshots.size() is no valid snapshot number, so it marks a name that has no point yet, and
  // snapshot 0 is not mistaken for one already taken.
  std::vector<std::size_t> last(names.size(), snapshots.size());  // the snapshot of the last point
  for (std::size_t n = 0; n < snapshots.size(); ++n) {
    for (const auto& s : snapshots[n].interfaces) {
      auto it = index.find(s.interface);
      if (it == index.end() || last[it->second] == n) continue;
      last[it->second] = n;
      // The total is the busier direction, not the sum: rx 80 and tx 30 give 80 Mbps to compare
      // with the threshold.
      series[it->second].push_back({snapshots[n].timestamp, std::max(s.rx_mbps, s.tx_mbps),
                                    s.rx_mbps, s.tx_mbps, names[it->second]});
    }
  }
  auto earlier = [](const history::NodeSamplePoint& a, const history::NodeSamplePoint& b) {
    return a.timestamp < b.timestamp;
  };
  for (auto& points : series) {
    // readNode takes the span from the first and last points, so the order matters. Series already
    // in order skip the sort, and points with equal times keep their stored order.
    if (!std::ranges::is_sorted(points, earlier)) std::ranges::stable_sort(points, earlier);
  }
  return series;
}

struct SeriesFigures {
  double min = 0, sum = 0, max = 0;
  bool all_at_or_above = true;
};

// Needs a non-empty series, because min and max start from its first point. A point equal to the
// threshold counts as above it, and a single lower point clears all_at_or_above for the whole
// series.
SeriesFigures figuresOf(const std::vector<history::NodeSamplePoint>& series, double threshold) {
  SeriesFigures f;
  f.min = series.front().total_mbps;
  f.max = series.front().total_mbps;
  for (const auto& p : series) {
    f.min = std::min(f.min, p.total_mbps);
    f.max = std::max(f.max, p.total_mbps);
    f.sum += p.total_mbps;
    if (p.total_mbps < threshold) f.all_at_or_above = false;
  }
  return f;
}

// `points` must be the number of points summed in `f` and not 0, since the average is made here by
// dividing by it.
std::string sustainedAlertHTML(const cluster::Cluster& node, const std::string& iface,
                               double threshold, std::int64_t window_minutes,
                               const SeriesFigures& f, double p95, std::size_t points) {
  return fmt::format(
      "🔴 <b>Sustained network alert (CRITICAL)</b>\n"
      "<b>Cluster:</b> {}\n"
      "<b>Interface:</b> {}\n"
      "<b>Condition:</b> ≥ {:.1f} Mbps for {} min\n"
      "<b>Observed:</b> min {:.1f} · avg {:.1f} · p95 {:.1f} · max {:.1f} Mbps ({} samples)",
      alertText(node.name), alertText(iface), threshold, window_minutes, f.min,
      f.sum / static_cast<double>(points), p95, f.max, points);
}

struct NodeRule {
  std::int64_t window_minutes;
  base::Duration window, cooldown, min_span;
};

// Turns the policy's minutes into durations once, so that the reading, the cooldown and the alert
// text use the same values. window_minutes is kept as a number for the text.
NodeRule ruleOf(const cluster::AlertPolicy& policy) {
  NodeRule r;
  r.window_minutes =
      policy.net_sustain_minutes < 1 ? kDefaultWindowMinutes : policy.net_sustain_minutes;
  const std::int64_t cooldown_minutes = policy.net_sustain_cooldown_mins < 1
                                            ? kDefaultCooldownMinutes
                                            : policy.net_sustain_cooldown_mins;
  r.window = std::chrono::minutes(r.window_minutes);
  r.cooldown = std::chrono::minutes(cooldown_minutes);
  // The window's last tenth may be missing: the span must cover 0.9 of it.
  r.min_span = cluster::sustainMinSpan(r.window);
  return r;
}

// What one candidate interface's series showed.
struct CandidateReading {
  // The kinds differ in what applyReading does: NoPoints forgets the key, ShortSpan leaves it as
  // it is, BelowThreshold ends the episode and AllAbove may alert.
  enum class Kind { NoPoints, ShortSpan, BelowThreshold, AllAbove };
  std::string iface;
  Kind kind = Kind::NoPoints;
  SeriesFigures figures;
  double p95 = 0;
  std::size_t points = 0;
};

// One node's history read and its candidates' series measured: everything
// but the state and the alerts, so nodes can be read side by side.
struct NodeReading {
  std::optional<std::string> error;  // the history read failed
  bool no_history = false;
  std::vector<CandidateReading> candidates;
};

// Runs on a worker thread, so it neither logs nor touches the shared state; a failure travels back
// in `error` for applyReading to log.
NodeReading readNode(const cluster::Cluster& node, const cluster::AlertPolicy& policy,
                     const NodeRule& rule, const history::NetworkStore& store, base::Time now) {
  NodeReading out;
  auto snapshots = store.LoadOnThisThread(node.id, now.add(-rule.window));
  if (!snapshots) {
    out.error = snapshots.error().message();
    return out;
  }
  if (snapshots->empty()) {
    out.no_history = true;
    return out;
  }
  const auto candidates = sustainedCandidateIfaces(*snapshots, policy);
  auto all_series = candidateSeries(*snapshots, candidates);
  out.candidates.reserve(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    CandidateReading r{.iface = candidates[c]};
    const auto& series = all_series[c];
    r.points = series.size();
    if (series.empty()) {
      // Happens for an interface named in the policy that the snapshots do not hold.
      r.kind = CandidateReading::Kind::NoPoints;
    } else if (series.back().timestamp.sub(series.front().timestamp) < rule.min_span) {
      // Too little history to judge either way. With a 60 minute window, points from 10:05 to
      // 10:55 span 50 minutes, less than the 54 required, so even a point below the threshold
      // decides nothing here.
      r.kind = CandidateReading::Kind::ShortSpan;
    } else {
      r.figures = figuresOf(series, policy.net_sustain_mbps);
      if (r.figures.all_at_or_above) {
        r.kind = CandidateReading::Kind::AllAbove;
        // The percentile is computed just for series that may alert, as no other kind shows it.
        r.p95 = history::PercentileMbps(series, 95);
      } else {
        r.kind = CandidateReading::Kind::BelowThreshold;
      }
    }
    out.candidates.push_back(std::move(r));
  }
  return out;
}

// The reading's moves of the state and its alerts, in candidate order.
void applyReading(const cluster::Cluster& node, const cluster::AlertPolicy& policy,
                  const NodeRule& rule, const NodeReading& reading, base::Time now,
                  NetAlertState& state, LineLog& log, const AlertSink& sink) {
  // A failed read says nothing about the traffic, so the node's keys stay as they were and a
  // running episode keeps its cooldown.
  if (reading.error) {
    log.line(fmt::format("net-alert worker: {}: {}", node.name, *reading.error));
    return;
  }
  if (reading.no_history) {
    state.deactivateNode(node.id);
    return;
  }
  if (reading.candidates.empty()) return;
  std::vector<std::string> seen;
  seen.reserve(reading.candidates.size());
  for (const auto& c : reading.candidates) {
    const std::string key = nodePrefix(node.id) + c.iface;
    // Recorded for every kind, ShortSpan included; otherwise dropUnseen below would erase the
    // state that kind means to keep.
    seen.push_back(key);
    switch (c.kind) {
      case CandidateReading::Kind::NoPoints:
        state.forget(key);
        break;
      case CandidateReading::Kind::ShortSpan:
        break;
      case CandidateReading::Kind::BelowThreshold:
        state.markInactive(key);
        break;
      case CandidateReading::Kind::AllAbove:
        // takeAlert records the alert before the sink runs and the sink's result is not used, so
        // the next cooldown counts from this attempt. The state's lock is already released while
        // the message is sent.
        if (state.takeAlert(key, now, rule.cooldown)) {
          (void)sink(sustainedAlertHTML(node, c.iface, policy.net_sustain_mbps, rule.window_minutes,
                                  c.figures, c.p95, c.points));
        }
        break;
    }
  }
  state.dropUnseen(node.id, seen);
}

// fn(i) for every i below n, on up to `workers` threads.
}  // namespace

void NetAlertState::markInactive(const std::string& key) {
  std::lock_guard lock(mu_);
  // The last send time stays, but an inactive key does not wait for the cooldown: the next
  // AllAbove reading alerts at once.
  active_[key] = false;
}

void NetAlertState::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
  last_sent_.erase(key);
}

// The check and the record happen under one lock, so two callers cannot both take the same alert.
// With a 30 minute cooldown and an alert at 10:00, a call at 10:20 returns false and one at 10:30
// returns true, as exactly 30 minutes is no longer below the cooldown.
bool NetAlertState::takeAlert(const std::string& key, base::Time now, base::Duration cooldown) {
  std::lock_guard lock(mu_);
  auto a = active_.find(key);
  auto s = last_sent_.find(key);
  if (a != active_.end() && a->second && s != last_sent_.end() && now.sub(s->second) < cooldown) {
    return false;
  }
  active_[key] = true;
  last_sent_[key] = now;
  return true;
}

void NetAlertState::deactivateNode(const std::string& node_id) {
  std::lock_guard lock(mu_);
  eraseNodeKeys(active_, nodePrefix(node_id), nullptr);
}

void NetAlertState::dropUnseen(const std::string& node_id, const std::vector<std::string>& seen) {
  // Built before the lock is taken, to keep the locked part short.
  const std::set<std::string> keep(seen.begin(), seen.end());
  std::lock_guard lock(mu_);
  eraseNodeKeys(active_, nodePrefix(node_id), &keep);
  eraseNodeKeys(last_sent_, nodePrefix(node_id), &keep);
}

// nullopt means no entry, as after forget or deactivateNode; false means markInactive was the last
// outcome.
std::optional<bool> NetAlertState::active(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::optional<base::Time> NetAlertState::lastSent(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = last_sent_.find(key);
  if (it == last_sent_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> sustainedCandidateIfaces(
    const std::vector<history::NetworkSnapshot>& snapshots, const cluster::AlertPolicy& policy) {
  const std::string_view only = base::trimSpace(policy.net_sustain_iface);
  if (!only.empty()) return {std::string(only)};
  // The set removes duplicates and gives the order. std::less<> lets it look up a string_view
  // without building a string for each sample.
  std::set<std::string, std::less<>> names;
  for (const auto& snapshot : snapshots) {
    for (const auto& sample : snapshot.interfaces) {
      const std::string_view name = base::trimSpace(sample.interface);
      if (name.empty() || names.contains(name)) continue;
      if (!cluster::ifaceAllowedByFilters(name, policy.net_sustain_include,
                                          policy.net_sustain_exclude)) {
        continue;
      }
      names.emplace(name);
    }
  }
  return {names.begin(), names.end()};
}

void evaluateSustainedNetAlerts(cluster::Service& service, NetAlertState& state, LineLog& log,
                                const AlertSink& sink) {
  const auto store = service.NetworkStore();
  if (!store) return;
  auto nodes = service.List();
  if (!nodes) return;
  // One instant for the whole pass: every node's window ends at it and every cooldown is measured
  // to it.
  const base::Time now = service.now();
  struct Watched {
    // Points into `nodes`, which must stay alive and unchanged until the last reading is applied.
    const cluster::Cluster* node;
    cluster::AlertPolicy policy;
    NodeRule rule;
    NodeReading reading;
  };
  std::vector<Watched> watched;
  for (const auto& node : nodes->clusters) {
    // The listed record with the defaults filled: what GetAlertPolicy
    // reads, without reading the registry again for every node.
    cluster::AlertPolicy policy = cluster::ensureAlertPolicy(node.alerts);
    // Written as a negation so that a NaN threshold is skipped too, along with 0 and negative
    // ones.
    if (!policy.net_sustain_enabled || !(policy.net_sustain_mbps > 0)) continue;
    const NodeRule rule = ruleOf(policy);
    watched.push_back({&node, std::move(policy), rule, {}});
  }
  // The histories are read and measured side by side, one node a thread;
  // the state moves and the alerts follow in node order.
  base::forEachIndex(watched.size(), history::ScanThreads::defaultScanWorkers(), [&](std::size_t i) {
    // Each call writes just its own element and the vector no longer grows, so the threads need no
    // lock.
    auto& w = watched[i];
    w.reading = readNode(*w.node, w.policy, w.rule, *store, now);
  });
  for (const auto& w : watched) {
    applyReading(*w.node, w.policy, w.rule, w.reading, now, state, log, sink);
  }
}

void pollAndSendSustainedNetAlerts(const base::Context& ctx, TelegramClient& client,
                                   cluster::Service& service,
                                   const std::vector<std::int64_t>& allowed, LineLog& log,
                                   NetAlertState& state) {
  evaluateSustainedNetAlerts(service, state, log, sendToUsers(ctx, client, allowed, log));
}

}  // namespace tarvik::bot

#include "bot/net_alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "cluster/iface_filter.h"
#include "cluster/normalize.h"
#include "history/percentile.h"

namespace tarvik::bot {
namespace {

constexpr std::int64_t kDefaultWindowMinutes = 60;
constexpr std::int64_t kDefaultCooldownMinutes = 30;

std::string nodePrefix(const std::string& node_id) { return node_id + "|"; }

template <typename Map>
void eraseNodeKeys(Map& map, const std::string& prefix, const std::set<std::string>* keep) {
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
    if (keep && keep->contains(it->first)) {
      ++it;
    } else {
      it = map.erase(it);
    }
  }
}

// What AggregateNodeSeries gives for each candidate, in one walk of the
// snapshots: per snapshot the first sample of each name, sorted by time.
std::vector<std::vector<history::NodeSamplePoint>> candidateSeries(
    const std::vector<history::NetworkSnapshot>& snapshots, const std::vector<std::string>& names) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<std::vector<history::NodeSamplePoint>> series(names.size());
  std::vector<std::size_t> last(names.size(), snapshots.size());  // the snapshot of the last point
  for (std::size_t n = 0; n < snapshots.size(); ++n) {
    for (const auto& s : snapshots[n].interfaces) {
      auto it = index.find(s.interface);
      if (it == index.end() || last[it->second] == n) continue;
      last[it->second] = n;
      series[it->second].push_back({snapshots[n].timestamp, std::max(s.rx_mbps, s.tx_mbps),
                                    s.rx_mbps, s.tx_mbps, names[it->second]});
    }
  }
  auto earlier = [](const history::NodeSamplePoint& a, const history::NodeSamplePoint& b) {
    return a.timestamp < b.timestamp;
  };
  for (auto& points : series) {
    if (!std::ranges::is_sorted(points, earlier)) std::ranges::stable_sort(points, earlier);
  }
  return series;
}

struct SeriesFigures {
  double min = 0, sum = 0, max = 0;
  bool all_at_or_above = true;
};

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

void evaluateNode(const cluster::Cluster& node, const cluster::AlertPolicy& policy,
                  const history::NetworkStore& store, base::Time now, NetAlertState& state,
                  LineLog& log, const AlertSink& sink) {
  const std::int64_t window_minutes =
      policy.net_sustain_minutes < 1 ? kDefaultWindowMinutes : policy.net_sustain_minutes;
  const std::int64_t cooldown_minutes = policy.net_sustain_cooldown_mins < 1
                                            ? kDefaultCooldownMinutes
                                            : policy.net_sustain_cooldown_mins;
  const base::Duration window = std::chrono::minutes(window_minutes);
  const base::Duration cooldown = std::chrono::minutes(cooldown_minutes);
  // The window's last tenth may be missing: the span must cover 0.9 of it.
  const base::Duration min_span(
      static_cast<std::int64_t>(static_cast<double>(window.count()) * 0.9));

  auto snapshots = store.Load(node.id, now.add(-window));
  if (!snapshots) {
    log.line(fmt::format("net-alert worker: {}: {}", node.name, snapshots.error().message()));
    return;
  }
  if (snapshots->empty()) {
    state.deactivateNode(node.id);
    return;
  }
  const auto candidates = sustainedCandidateIfaces(*snapshots, policy);
  if (candidates.empty()) return;

  auto all_series = candidateSeries(*snapshots, candidates);
  std::vector<std::string> seen;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::string& iface = candidates[c];
    const std::string key = nodePrefix(node.id) + iface;
    seen.push_back(key);
    const auto& series = all_series[c];
    if (series.empty()) {
      state.forget(key);
      continue;
    }
    if (series.back().timestamp.sub(series.front().timestamp) < min_span) continue;
    const SeriesFigures f = figuresOf(series, policy.net_sustain_mbps);
    if (!f.all_at_or_above) {
      state.markInactive(key);
      continue;
    }
    if (!state.takeAlert(key, now, cooldown)) continue;
    const double p95 = history::PercentileMbps(series, 95);
    sink(sustainedAlertHTML(node, iface, policy.net_sustain_mbps, window_minutes, f, p95,
                            series.size()));
  }
  state.dropUnseen(node.id, seen);
}

}  // namespace

void NetAlertState::markInactive(const std::string& key) {
  std::lock_guard lock(mu_);
  active_[key] = false;
}

void NetAlertState::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
  last_sent_.erase(key);
}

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
  const std::set<std::string> keep(seen.begin(), seen.end());
  std::lock_guard lock(mu_);
  eraseNodeKeys(active_, nodePrefix(node_id), &keep);
  eraseNodeKeys(last_sent_, nodePrefix(node_id), &keep);
}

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
  const base::Time now = service.now();
  for (const auto& node : nodes->clusters) {
    // The listed record with the defaults filled: what GetAlertPolicy
    // reads, without reading the registry again for every node.
    const cluster::AlertPolicy policy = cluster::ensureAlertPolicy(node.alerts);
    if (!policy.net_sustain_enabled || !(policy.net_sustain_mbps > 0)) continue;
    evaluateNode(node, policy, *store, now, state, log, sink);
  }
}

void pollAndSendSustainedNetAlerts(const base::Context& ctx, TelegramClient& client,
                                   cluster::Service& service,
                                   const std::vector<std::int64_t>& allowed, LineLog& log,
                                   NetAlertState& state) {
  evaluateSustainedNetAlerts(service, state, log, sendToUsers(ctx, client, allowed));
}

}  // namespace tarvik::bot

// The live fleet collection: every node's row from two agent samples 700 ms
// apart and its last 24 h of network history, read by at most 16 workers.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "base/parallel.h"
#include "cluster/service.h"
#include "history/percentile.h"
#include "monitor/live_fleet.h"

namespace tarvik::monitor {

// Registering the child and testing closed_ happen under the lock that close() takes, so a close
// on another thread either finds the child in waits_ or has already set closed_. Without the
// shared lock a child could be added just after the list was cancelled and would wait out its full
// pause.
base::Context LiveCloseSignal::attach(const base::Context& parent) {
  base::Context child = base::Context::withCancel(parent);
  std::lock_guard lock(mu_);
  if (closed_) {
    child.cancel();
  } else {
    waits_.push_back(child);
  }
  return child;
}

// closed_ stays true for good, so an attach() that comes later gets an already cancelled child. A
// second call finds waits_ empty and changes nothing.
void LiveCloseSignal::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& c : waits_) c.cancel();
  waits_.clear();
}

// Per node id: the history file's size and modification time when it was
// last read, the oldest record taken then and what it gave.
class LiveHistoryCache {
 public:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    base::Time oldest;  // zero: no record was taken
    // An empty value is cached too, so an unchanged file that gave no figures is not scanned
    // again.
    std::optional<LiveHistoryFigures> figures;
  };

  // Returns a copy, so the caller can compare and use the entry without the lock while other
  // workers put theirs.
  std::optional<Entry> find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& id, Entry e) {
    std::lock_guard lock(mu_);
    entries_[id] = std::move(e);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

std::shared_ptr<LiveHistoryCache> newLiveHistoryCache() {
  return std::make_shared<LiveHistoryCache>();
}

// Matches by prefix and without regard to case: "Docker0" becomes "docker0" and is virtual, while
// "eth0" matches no prefix. An empty name counts as virtual, so it can never become the uplink.
bool isLiveVirtual(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "lo",  "docker", "br-",       "br", "veth", "vnet",   "tap", "virbr",  "cni",  "flannel",
      "wg",  "tun",    "tailscale", "zt", "kube", "cilium", "ovs", "podman", "dummy"};
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.empty() || lower == "lo") return true;
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return lower.starts_with(p); });
}

namespace {

// Reads the records in one pass. The busiest interface is known only after the last record, so a
// series is built for every non-virtual interface and only the uplink's is used. `oldest` is an
// output for the cache's age test.
std::optional<LiveHistoryFigures> scanHistory(const history::NetworkStore& store,
                                              const std::string& id, base::Time since,
                                              base::Time& oldest) {
  history::InterfaceAverages averages;
  std::map<std::string, std::vector<history::NodeSamplePoint>, std::less<>> series;
  std::size_t records = 0;
  std::vector<std::string_view> seen;
  auto st = store.scan(id, since, [&](history::NetworkSnapshot&& s) {
    ++records;
    // Takes the minimum rather than the first record, so the result does not depend on the order
    // of the scan.
    if (oldest.isZero() || s.timestamp < oldest) oldest = s.timestamp;
    averages.add(s);
    // The list holds views, not copies, of the interface names, so it must be emptied before the
    // next record.
    seen.clear();
    for (const auto& sample : s.interfaces) {
      // A series takes the first sample of each record under its name.
      if (std::ranges::find(seen, sample.interface) != seen.end()) continue;
      seen.push_back(sample.interface);
      if (history::isVirtualIface(sample.interface)) continue;
      auto it = series.find(sample.interface);
      if (it == series.end()) it = series.emplace(sample.interface, std::vector<history::NodeSamplePoint>{}).first;
      // The total is the larger direction, not the sum: 300 Mbps in and 40 Mbps out count as 300.
      it->second.push_back({s.timestamp, std::max(sample.rx_mbps, sample.tx_mbps), sample.rx_mbps,
                            sample.tx_mbps, sample.interface});
    }
    return true;
  });
  if (!st || records == 0) return std::nullopt;
  LiveHistoryFigures out;
  out.uplink = averages.busiest();
  auto it = series.find(out.uplink);
  // The uplink may have no series, since virtual interfaces were skipped above; the figures then
  // carry its name alone and has_series stays false.
  if (it != series.end() && !it->second.empty()) {
    auto& points = it->second;
    // The last rate is read from the back, so the points must be in time order; the stable sort
    // keeps scan order between equal timestamps.
    std::ranges::stable_sort(points, {}, &history::NodeSamplePoint::timestamp);
    out.has_series = true;
    out.p95_mbps = history::PercentileMbps(points, 95);
    out.last_mbps = points.back().total_mbps;
  }
  return out;
}

}  // namespace

std::optional<LiveHistoryFigures> liveHistoryFigures(const history::NetworkStore& store,
                                                     LiveHistoryCache& cache,
                                                     const std::string& id, base::Time now) {
  const base::Time since = now.add(-std::chrono::duration_cast<base::Duration>(kLiveHistorySpan));
  std::error_code ec;
  const std::string path = store.Path(id);
  // Size and time are taken before the scan. A record appended while the file is being read then
  // leaves the cached stamp behind the file's, and the next call scans again.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;  // no file: no history
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The figures also depend on the window: an entry whose oldest record is from 09:00 holds until
  // 09:00 the next day, then the file is scanned again although unchanged. A zero `oldest` needs
  // no such test, because moving the window forward cannot add records from the same file.
  if (auto hit = cache.find(id); hit && hit->size == size && hit->mtime == mtime &&
                                 (hit->oldest.isZero() || !(hit->oldest < since))) {
    // Same file, and no record it gave has aged out of the window.
    return hit->figures;
  }
  base::Time oldest;
  auto figures = scanHistory(store, id, since, oldest);
  cache.put(id, {.size = size, .mtime = mtime, .oldest = oldest, .figures = figures});
  return figures;
}

namespace {

// Uses the time between the samples' own timestamps, as the calls add to the nominal pause. Equal
// or backward timestamps fall back to 0.7 s, which keeps the divisor in counterMbps above zero.
double sampleGapSeconds(const agentapi::StatsResponse& first, const agentapi::StatsResponse& second) {
  const double gap = std::chrono::duration<double>(second.timestamp.sub(first.timestamp)).count();
  return gap > 0 ? gap : 0.7;
}

// 8,750,000 bytes in 0.7 s are 70,000,000 bits, so 100 Mbps. The reset test must come first, as
// the unsigned subtraction would wrap to a huge rate.
double counterMbps(std::uint64_t before, std::uint64_t after, double gap) {
  if (after < before) return 0;  // the counter was reset
  return static_cast<double>(after - before) * 8 / gap / 1'000'000;
}

}  // namespace

// Fills the row in stages and returns what it has when a stage fails. Only a missing agent or a
// failed first sample sets err; after that the row stays reachable with its CPU, memory and disk
// figures.
LiveClusterStat collectLiveRow(const base::Context& limit, const LiveRowSources& sources,
                               const cluster::Cluster& c) {
  LiveClusterStat row{.cluster_id = c.id, .name = c.name, .host = c.host};
  if (!c.agent.installed) {
    row.err = "agent not installed";
    return row;
  }
  auto first = sources.stats(base::Context::withTimeout(limit, kLiveCallLimit), c.id);
  if (!first) {
    row.err = first.error().message();
    return row;
  }
  row.reachable = true;
  row.cpu_percent = first->cpu.usage_percent;
  row.mem_percent = first->memory.used_percent;
  row.mem_used = first->memory.used_bytes;
  row.mem_total = first->memory.total_bytes;
  row.host_name = first->host.hostname;
  for (const auto& d : first->disk) row.disk_use_pct = std::max(row.disk_use_pct, d.used_percent);

  if (sources.history) {
    if (auto h = sources.history(c.id)) {
      row.uplink = h->uplink;
      if (h->has_series) {
        row.has_history = true;
        row.p95_mbps = h->p95_mbps;
        // The last recorded rate stands in until the live one replaces it below, so a cut pause or
        // failed second sample still leaves a rate to show.
        row.net_mbps = h->last_mbps;
      }
    }
  }

  // A wait cut short (the view closed, the monitor quits) skips the second
  // sample: nobody is looking at its rate any more.
  if (sources.wait && !sources.wait(kLiveSampleGap)) return row;
  auto second = sources.stats(base::Context::withTimeout(limit, kLiveCallLimit), c.id);
  if (!second) return row;

  const double gap = sampleGapSeconds(*first, *second);
  const agentapi::NetworkStat* best = nullptr;
  double best_rate = 0;
  for (const auto& now : second->network) {
    if (isLiveVirtual(now.interface)) continue;
    auto before = std::ranges::find(first->network, now.interface, &agentapi::NetworkStat::interface);
    // An interface that appeared between the samples has no earlier counter to compare with.
    if (before == first->network.end()) continue;
    const double rate = std::max(counterMbps(before->rx_bytes, now.rx_bytes, gap),
                                 counterMbps(before->tx_bytes, now.tx_bytes, gap));
    // The null test lets an interface with rate 0 be chosen, so an idle node shows 0 instead of
    // the recorded rate. On a tie the earlier interface stays.
    if (best == nullptr || rate > best_rate) {
      best = &now;
      best_rate = rate;
    }
  }
  if (best != nullptr) {
    row.net_mbps = best_rate;
    // The history's uplink has precedence; the busiest live interface gives the name only when
    // history gave none.
    if (row.uplink.empty()) row.uplink = best->interface;
  }
  return row;
}

std::vector<LiveClusterStat> collectLiveRows(const base::Context& limit,
                                             const LiveRowSources& sources,
                                             const std::vector<cluster::Cluster>& nodes) {
  // Each slot is written by the one call for its node and read after all
  // have returned.
  std::vector<LiveClusterStat> slots(nodes.size());
  base::forEachIndex(nodes.size(), kLiveMaxWorkers, [&](std::size_t i) {
    slots[i] = collectLiveRow(limit, sources, nodes[i]);
  });
  // A slot still in its initial state has an empty id and is dropped, as is a node listed without
  // an id. The others keep registry order.
  std::erase_if(slots, [](const LiveClusterStat& r) { return r.cluster_id.empty(); });
  return slots;
}

// Only an unreadable registry sets msg.err; the failure of a single node stays in its row.
MonitorLiveMsg collectLiveFleet(const base::Context& ctx, cluster::Service& svc,
                                LiveHistoryCache& cache,
                                const std::shared_ptr<LiveCloseSignal>& close) {
  MonitorLiveMsg msg;
  auto list = svc.List();
  if (!list) {
    msg.err = list.error();
    return msg;
  }
  const base::Context limit = base::Context::withTimeout(ctx, kLiveCollectLimit);
  // The pause between samples ends with the monitor or the view, not with
  // the collection's limit.
  const base::Context pause = close ? close->attach(ctx) : ctx;
  auto store = svc.NetworkStore();
  // These functions refer to locals of this call, which holds because collectLiveRows returns only
  // after its workers are done.
  LiveRowSources sources{
      .stats = [&svc](const base::Context& c, const std::string& id) {
        return svc.AgentStatsTyped(c, id);
      },
      .history = [&](const std::string& id) -> std::optional<LiveHistoryFigures> {
        if (!store) return std::nullopt;
        return liveHistoryFigures(*store, cache, id, svc.now());
      },
      .wait = [&pause](std::chrono::milliseconds d) { return pause.sleepFor(d); },
  };
  msg.entries = collectLiveRows(limit, sources, list->clusters);
  limit.cancel();
  return msg;
}

}  // namespace tarvik::monitor

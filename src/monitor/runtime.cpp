/*
 * Turns agent samples into per-interface rates, and those rates, the sample's own figures and the
 * stored VM warnings into alert lines. update compares a sample's byte counters with the ones kept
 * from the previous sample, then keeps the new ones as the next baseline. collectAlerts reads that
 * state without changing it, so its network lines reflect the last update, whatever sample it is
 * given.
 */
#include "monitor/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "cluster/iface_filter.h"
#include "monitor/node_text.h"

namespace tarvik::monitor {

namespace {

// 2,500,000 bytes in 2 seconds give 10 Mbps. The caller must pass seconds above zero, as update
// checks before dividing.
double mbps(std::uint64_t bytes, double seconds) {
  return round2(static_cast<double>(bytes) * 8 / 1'000'000 / seconds);
}

bool isCritical(const agentapi::DiskStats& disk) {
  return base::equalFold(disk.health, "critical");
}

std::string clean(std::string_view text) { return nodeLine(text); }

struct Candidate {
  std::string name;
  IfaceRate rate;
  double peak() const { return std::max(rate.rx_mbps, rate.tx_mbps); }
};

// Returns nothing when the check is off or its threshold is not positive. A configured interface
// name replaces the include and exclude filters; they apply when that name is blank.
std::vector<Candidate> sustainedCandidates(const MonitorRuntime& rt) {
  const auto& p = rt.policy;
  std::vector<Candidate> out;
  if (!p.net_sustain_enabled || p.net_sustain_mbps <= 0) return out;
  std::string_view only = base::trimSpace(p.net_sustain_iface);
  for (const auto& [raw, rate] : rt.rates) {
    std::string_view name = base::trimSpace(raw);
    if (name.empty()) continue;
    bool considered = only.empty() ? cluster::ifaceAllowedByFilters(name, p.net_sustain_include,
                                                                    p.net_sustain_exclude)
                                   : base::equalFold(name, only);
    if (!considered) continue;
    Candidate c{std::string(name), rate};
    // The busier direction decides: 20 received and 900 sent counts as 900.
    if (c.peak() >= p.net_sustain_mbps) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.peak() != b.peak()) return a.peak() > b.peak();
    // Equal rates fall back to the name, so the lines keep a stable order between frames.
    return a.name < b.name;
  });
  return out;
}

// One disk can give two lines, since usage and health are tested separately.
void diskAlerts(const agentapi::DiskStats& d, double threshold, std::vector<std::string>& out) {
  std::string mount = clean(d.mount_point);
  if (d.used_percent >= threshold) {
    out.push_back(
        fmt::format("Disk high on {}: {:.1f}% >= {:.1f}%", mount, d.used_percent, threshold));
  }
  bool critical = isCritical(d);
  if (critical || !d.warnings.empty()) {
    out.push_back(fmt::format("Disk {} on {} ({})", critical ? "critical" : "warning", mount,
                              clean(fmt::format("{}", fmt::join(d.warnings, "; ")))));
  }
}

}  // namespace

// The counters are unsigned, so subtracting across a restart from zero would wrap to a huge value.
std::uint64_t diffCounter(std::uint64_t current, std::uint64_t previous) {
  return current < previous ? 0 : current - previous;
}

double round2(double x) { return std::round(x * 100) / 100; }

void MonitorRuntime::update(const agentapi::StatsResponse& sample, base::Time now) {
  base::Time t = sample.timestamp.isZero() ? now : sample.timestamp;
  std::map<std::string, agentapi::NetworkStat> current;
  // If a sample lists an interface twice, the later entry wins.
  for (const auto& n : sample.network) current.insert_or_assign(n.interface, n);

  if (!prev_at.isZero()) {
    double dt = static_cast<double>(t.sub(prev_at).count()) / 1e9;
    // A repeated or older sample leaves the rates as they were, yet still becomes the baseline
    // below.
    if (dt > 0) {
      for (const auto& [name, cur] : current) {
        auto prev = prev_net.find(name);
        // An interface without a previous counter gets no rate until the next sample; counting
        // from zero would show its whole total as one burst.
        if (prev == prev_net.end()) continue;
        rates[name] = IfaceRate{mbps(diffCounter(cur.rx_bytes, prev->second.rx_bytes), dt),
                                mbps(diffCounter(cur.tx_bytes, prev->second.tx_bytes), dt)};
      }
    }
  }
  // Runs even when no rate was computed, so vanished interfaces go after a first or late sample
  // too.
  std::erase_if(rates, [&](const auto& entry) { return !current.contains(entry.first); });
  prev_at = t;
  prev_net = std::move(current);

  auto names = interfaceNames(sample.network);
  // Keeps the selection while its interface is still reported; otherwise the first name in byte
  // order takes over.
  if (names.empty()) {
    selected_iface.clear();
  } else if (std::find(names.begin(), names.end(), selected_iface) == names.end()) {
    selected_iface = names.front();
  }
}

// The zero time makes the next update record a baseline without computing rates, so counters of
// two different nodes are not subtracted from each other.
void MonitorRuntime::reset() {
  prev_net.clear();
  rates.clear();
  prev_at = {};
  vm_last_check = {};
  vm_warnings.clear();
}

std::vector<std::string> interfaceNames(const std::vector<agentapi::NetworkStat>& network) {
  std::vector<std::string> names;
  names.reserve(network.size());
  for (const auto& n : network) names.push_back(n.interface);
  std::sort(names.begin(), names.end());
  return names;
}

double currentCPUPct(const agentapi::StatsResponse& sample) {
  const auto& cpu = sample.cpu;
  if (cpu.usage_percent > 0) return cpu.usage_percent;
  if (cpu.logical_cores > 0) {
    // A load of 3 on 4 cores gives 75; a load of 6 would give 150 and is capped at 100.
    return round2(std::min(cpu.load_1 / static_cast<double>(cpu.logical_cores) * 100, 100.0));
  }
  return cpu.usage_percent;
}

std::optional<agentapi::DiskStats> worstDisk(const std::vector<agentapi::DiskStats>& disks) {
  if (disks.empty()) return std::nullopt;
  const agentapi::DiskStats* best = &disks.front();
  for (const auto& d : disks) {
    bool crit = isCritical(d), best_crit = isCritical(*best);
    // Health is compared first, so a critical disk at 40% beats a healthy one at 95%. The strict
    // comparison keeps the earlier disk on a tie.
    if (crit != best_crit ? crit : d.used_percent > best->used_percent) best = &d;
  }
  return *best;
}

// The limits are inclusive: a figure equal to its threshold raises a line.
std::vector<std::string> collectAlerts(const MonitorRuntime& rt, const agentapi::StatsResponse& s) {
  const auto& p = rt.policy;
  std::vector<std::string> out;
  double cpu = currentCPUPct(s);
  if (cpu >= p.cpu_warn_percent) {
    out.push_back(fmt::format("CPU high: {:.1f}% >= {:.1f}%", cpu, p.cpu_warn_percent));
  }
  if (s.memory.used_percent >= p.ram_warn_percent) {
    out.push_back(
        fmt::format("RAM high: {:.1f}% >= {:.1f}%", s.memory.used_percent, p.ram_warn_percent));
  }
  // Without swap the percentage means nothing, and a threshold of 0 would otherwise raise a line.
  if (s.memory.swap_total_bytes != 0 && s.memory.swap_used_percent >= p.swap_warn_percent) {
    out.push_back(fmt::format("Swap high: {:.1f}% >= {:.1f}%", s.memory.swap_used_percent,
                              p.swap_warn_percent));
  }
  for (const auto& d : s.disk) diskAlerts(d, p.disk_warn_percent, out);

  if (p.net_warn_mbps > 0) {
    // Stays at zero when the selected interface has no rate yet, which is below the positive
    // threshold, so no line appears.
    IfaceRate rate;
    if (auto it = rt.rates.find(rt.selected_iface); it != rt.rates.end()) rate = it->second;
    std::string iface = clean(rt.selected_iface);
    if (rate.rx_mbps >= p.net_warn_mbps) {
      out.push_back(fmt::format("Network RX high on {}: {:.1f} Mbps >= {:.1f} Mbps", iface,
                                rate.rx_mbps, p.net_warn_mbps));
    }
    if (rate.tx_mbps >= p.net_warn_mbps) {
      out.push_back(fmt::format("Network TX high on {}: {:.1f} Mbps >= {:.1f} Mbps", iface,
                                rate.tx_mbps, p.net_warn_mbps));
    }
  }

  auto candidates = sustainedCandidates(rt);
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
    const auto& c = candidates[i];
    out.push_back(fmt::format(
        "CRITICAL net candidate on {}: now {:.1f}/{:.1f} Mbps, sustained threshold {:.1f} Mbps "
        "for {} min",
        clean(c.name), c.rate.rx_mbps, c.rate.tx_mbps, p.net_sustain_mbps, p.net_sustain_minutes));
  }
  // Five candidates give three lines and "plus 2 more".
  if (candidates.size() > 3) {
    out.push_back(fmt::format("... plus {} more interfaces above sustained threshold now",
                              candidates.size() - 3));
  }
  for (const auto& w : rt.vm_warnings) {
    // Blank warnings are skipped so that no bare prefix is shown.
    if (!base::trimSpace(w).empty()) out.push_back("VM alert: " + clean(w));
  }
  return out;
}

}  // namespace tarvik::monitor

/*
 * Polls each node's agent and turns the replies into history records. runHistorySampler keeps the
 * rhythm, sampleOnce walks the nodes, and sampleNode reads one node and appends to the stores.
 * Byte counters only become rates by comparison with the previous read, which SamplerStates
 * carries from one pass to the next; the old state must be fetched before the new one is put.
 */
#include "bot/sampler.h"

#include <fmt/format.h>

#include <chrono>

#include "cluster/alert_limits.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"

namespace tarvik::bot {
namespace {

constexpr auto kReadLimit = std::chrono::seconds(6);
constexpr auto kMinElapsed = std::chrono::milliseconds(100);

// Bytes become bits and then millions per second: 37,500,000 bytes in 30 seconds give 10 Mbps. The
// check for a lower counter comes first because the unsigned difference would wrap to a huge
// value. `seconds` must be above 0.
double mbps(std::uint64_t now, std::uint64_t before, double seconds) {
  if (now < before) return 0;  // the agent or the interface restarted
  return static_cast<double>(now - before) * 8 / seconds / 1'000'000;
}

void sampleNode(const base::Context& ctx, cluster::Service& service, const cluster::Cluster& node,
                const history::NetworkStore& network,
                const history::AvailabilityStore& availability,
                const history::CapacityStore& capacity, SamplerStates& states, LineLog& log) {
  auto stats = service.AgentStatsTyped(base::Context::withTimeout(ctx, kReadLimit), node.id);
  if (!stats) {
    // An unreachable node still gets an availability record, marked down. Its sampler state is not
    // touched, so the next good read averages the traffic over the whole gap since the last good
    // one.
    const std::string error = stats.error().message();
    log.line(fmt::format("history sampler: {}: {}", node.name, error));
    (void)availability.Append(
        node.id,
        {.timestamp = service.now(), .cluster_up = false, .vm_states = {}, .error = error});
    return;
  }
  const auto previous = states.get(node.id);
  // Taken after the reply arrived and used for the rates, the stored state and the network sample
  // alike, so the next interval starts exactly where this one ends.
  const base::Time now = service.now();
  auto samples = samplerRates(previous, stats->network, now);
  states.put(node.id, samplerStateOf(stats->network, now));
  // The first read of a node has nothing to compare with. It just stores the counters, rather than
  // adding a sample whose rates would all be 0.
  if (previous) {
    if (auto st = network.Append(node.id, {.timestamp = now, .interfaces = std::move(samples)});
        !st) {
      log.line(fmt::format("history sampler: append {}: {}", node.name, st.error().message()));
    }
  }

  // A failed listing still records the node as up, with no VM states, because the agent did
  // answer.
  auto vms = service.ListVMStates(base::Context::withTimeout(ctx, kReadLimit), node.id);
  (void)availability.Append(node.id, {.timestamp = service.now(),
                                      .cluster_up = true,
                                      .vm_states = vms ? std::move(*vms) : cluster::VMStateMap{},
                                      .error = ""});

  history::CapacitySnapshot disks;
  for (const auto& d : stats->disk) {
    // Disks reporting a total of 0 are left out, and a node with no other disks gets no capacity
    // record at all.
    if (d.total_bytes > 0) disks.disks.push_back({d.mount_point, d.used_bytes, d.total_bytes});
  }
  if (!disks.disks.empty()) {
    disks.timestamp = service.now();
    (void)capacity.Append(node.id, std::move(disks));
  }
}

}  // namespace

std::optional<SamplerState> SamplerStates::get(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(node_id);
  if (it == states_.end()) return std::nullopt;
  // Returns a copy, so the caller can work on it without the lock while another thread replaces
  // the entry.
  return it->second;
}

void SamplerStates::put(const std::string& node_id, SamplerState state) {
  std::lock_guard lock(mu_);
  states_[node_id] = std::move(state);
}

std::vector<history::InterfaceSample> samplerRates(
    const std::optional<SamplerState>& previous, const std::vector<agentapi::NetworkStat>& network,
    base::Time now) {
  std::vector<history::InterfaceSample> out;
  out.reserve(network.size());
  // Without a previous read the elapsed time is 0, which also fails the minimum check below; a
  // clock that moved back gives a negative time and fails it too.
  const base::Duration elapsed = previous ? now.sub(previous->timestamp) : base::Duration(0);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  for (const auto& n : network) {
    history::InterfaceSample s{
        .interface = n.interface, .rx_drops = n.rx_drops, .tx_drops = n.tx_drops};
    // A very short interval would blow up small differences into large rates. The comparison is
    // strict, so exactly 100 ms still leaves the rates at 0.
    if (previous && elapsed > kMinElapsed) {
      if (auto it = previous->counters.find(n.interface); it != previous->counters.end()) {
        s.rx_mbps = mbps(n.rx_bytes, it->second.rx_bytes, seconds);
        s.tx_mbps = mbps(n.tx_bytes, it->second.tx_bytes, seconds);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

SamplerState samplerStateOf(const std::vector<agentapi::NetworkStat>& network, base::Time now) {
  // Built from this reply alone, so an interface that disappears is forgotten and starts again at
  // rate 0 when it returns. If a name is listed twice, the last entry wins.
  SamplerState state{.timestamp = now, .counters = {}};
  for (const auto& n : network) state.counters[n.interface] = {n.rx_bytes, n.tx_bytes};
  return state;
}

void sampleOnce(const base::Context& ctx, cluster::Service& service, SamplerStates& states,
                LineLog& log) {
  auto nodes = service.List();
  if (!nodes) return;
  const auto network = service.NetworkStore();
  if (!network) return;
  const auto availability = history::AvailabilityStore::NewAvailabilityStore(service.DataDir());
  const auto capacity = history::CapacityStore::NewCapacityStore(service.DataDir());
  for (const auto& node : nodes->clusters) {
    if (!node.agent.installed) continue;
    // Checked between nodes, since one node may take two limited calls.
    if (ctx.done()) return;
    sampleNode(ctx, service, node, *network, availability, capacity, states, log);
  }
}

void runHistorySampler(const base::Context& ctx, cluster::Service& service, base::Duration interval,
                       SamplerStates& states, LineLog& log) {
  if (!service.NetworkStore()) return;
  if (interval <= base::Duration(0)) interval = cluster::kHistorySampleInterval;
  // A ticker that keeps at most one tick: passes are due on the phase of
  // the first one; ticks missed during a long pass collapse into one, due
  // at once.
  const auto step = std::chrono::duration_cast<base::Context::Clock::duration>(interval);
  auto due = base::Context::Clock::now();
  for (;;) {
    sampleOnce(ctx, service, states, log);
    // With a 30 second step, a first pass from 0 to 95 leaves `due` at 90: the next pass starts at
    // once. If that ends at 97, `due` becomes 120 and the wait is 23 seconds, so the original
    // phase is kept.
    due += step;
    const auto now = base::Context::Clock::now();
    while (due + step <= now) due += step;
    if (ctx.done()) return;
    if (due > now && !ctx.sleepFor(due - now)) return;
  }
}

}  // namespace tarvik::bot

/*
 * Maps the agent's reply records to JSON and back through one constant table per record, where a
 * row ties a key to a struct member. The same table drives both directions: readJson hands it to
 * json::readObject and writeJson to json::writeObject, so a key cannot differ between agent and
 * client built from the same source. Records nest by type, so a reply such as StatsResponse relies
 * on the tables of the records it holds. The tables are constexpr and hold no changing state.
 */
#include <array>

#include "agentapi/records.h"
#include "base/json_decode.h"

namespace tarvik::agentapi {
namespace json = base::json;
using json::field;
using json::optional;

namespace {

// A member without a row would be neither written nor read, yet the defaulted operator== would
// still compare it. std::to_array counts the rows, so adding one needs no size change.
constexpr auto kHostFields = std::to_array<json::Field<HostStats>>({
    field<&HostStats::hostname>("hostname"),
    field<&HostStats::os>("os"),
    field<&HostStats::arch>("arch"),
    field<&HostStats::uptime_seconds>("uptime_seconds"),
});

constexpr auto kCPUFields = std::to_array<json::Field<CPUStats>>({
    field<&CPUStats::logical_cores>("logical_cores"),
    field<&CPUStats::usage_percent>("usage_percent"),
    field<&CPUStats::load_1>("load_1"),
    field<&CPUStats::load_5>("load_5"),
    field<&CPUStats::load_15>("load_15"),
});

// Used amounts and percentages travel as plain members; nothing here derives them from the totals
// or checks that they agree.
constexpr auto kMemoryFields = std::to_array<json::Field<MemoryStats>>({
    field<&MemoryStats::total_bytes>("total_bytes"),
    field<&MemoryStats::available_bytes>("available_bytes"),
    field<&MemoryStats::used_bytes>("used_bytes"),
    field<&MemoryStats::used_percent>("used_percent"),
    field<&MemoryStats::swap_total_bytes>("swap_total_bytes"),
    field<&MemoryStats::swap_free_bytes>("swap_free_bytes"),
    field<&MemoryStats::swap_used_bytes>("swap_used_bytes"),
    field<&MemoryStats::swap_used_percent>("swap_used_percent"),
});

// device_state and warnings are the two members marked optional in records.h, and the only rows
// built with optional instead of field.
constexpr auto kDiskFields = std::to_array<json::Field<DiskStats>>({
    field<&DiskStats::source>("source"),
    field<&DiskStats::mount_point>("mount_point"),
    field<&DiskStats::fs_type>("fs_type"),
    field<&DiskStats::device>("device"),
    field<&DiskStats::total_bytes>("total_bytes"),
    field<&DiskStats::free_bytes>("free_bytes"),
    field<&DiskStats::used_bytes>("used_bytes"),
    field<&DiskStats::used_percent>("used_percent"),
    field<&DiskStats::read_only>("read_only"),
    optional<&DiskStats::device_state>("device_state"),
    field<&DiskStats::errors_count>("errors_count"),
    field<&DiskStats::health>("health"),
    optional<&DiskStats::warnings>("warnings"),
});

// The counters are 64-bit integers, so a reader that keeps JSON numbers as doubles loses exactness
// above 2^53 (9007199254740992).
constexpr auto kNetworkFields = std::to_array<json::Field<NetworkStat>>({
    field<&NetworkStat::interface>("interface"),
    field<&NetworkStat::rx_bytes>("rx_bytes"),
    field<&NetworkStat::tx_bytes>("tx_bytes"),
    field<&NetworkStat::rx_packets>("rx_packets"),
    field<&NetworkStat::tx_packets>("tx_packets"),
    field<&NetworkStat::rx_drops>("rx_drops"),
    field<&NetworkStat::tx_drops>("tx_drops"),
});

// host, cpu and memory are nested records, and disk and network are lists of records; their
// readJson and writeJson are already declared in records.h, so the order of the tables does not
// matter.
constexpr auto kStatsFields = std::to_array<json::Field<StatsResponse>>({
    field<&StatsResponse::timestamp>("timestamp"),
    field<&StatsResponse::host>("host"),
    field<&StatsResponse::cpu>("cpu"),
    field<&StatsResponse::memory>("memory"),
    field<&StatsResponse::disk>("disk"),
    field<&StatsResponse::network>("network"),
});

constexpr auto kProcessFields = std::to_array<json::Field<ProcessStat>>({
    field<&ProcessStat::pid>("pid"),
    field<&ProcessStat::user>("user"),
    field<&ProcessStat::command>("command"),
    field<&ProcessStat::cpu_percent>("cpu_percent"),
    field<&ProcessStat::rss_bytes>("rss_bytes"),
    field<&ProcessStat::vsz_bytes>("vsz_bytes"),
    field<&ProcessStat::io_read_bytes>("io_read_bytes"),
    field<&ProcessStat::io_write_bytes>("io_write_bytes"),
});

// The three rankings all hold ProcessStat, so a change to kProcessFields shows in each of them.
constexpr auto kTopFields = std::to_array<json::Field<TopResponse>>({
    field<&TopResponse::timestamp>("timestamp"),
    field<&TopResponse::sample_ms>("sample_ms"),
    field<&TopResponse::total_procs>("total_procs"),
    field<&TopResponse::top_by_cpu>("top_by_cpu"),
    field<&TopResponse::top_by_memory>("top_by_memory"),
    field<&TopResponse::top_by_io>("top_by_io"),
});

constexpr auto kDirFields = std::to_array<json::Field<DirStat>>({
    field<&DirStat::path>("path"),
    field<&DirStat::name>("name"),
    field<&DirStat::bytes>("bytes"),
    field<&DirStat::files>("files"),
});

// Each element of entries takes its keys from kDirFields.
constexpr auto kDUFields = std::to_array<json::Field<DUResponse>>({
    field<&DUResponse::timestamp>("timestamp"),
    field<&DUResponse::root>("root"),
    field<&DUResponse::entries>("entries"),
    field<&DUResponse::truncated>("truncated"),
});

constexpr auto kPingFields = std::to_array<json::Field<PingReply>>({
    field<&PingReply::version>("version"),
});

}  // namespace

// The signatures must stay in step with the declaring macro in records.h; a differing parameter
// type would define a new overload and leave the declared one undefined at link time.
#define TARVIK_AGENTAPI_RECORD_IMPL(T, table)                                \
  base::Status readJson(base::json::Value v, T& out, std::string_view key) { \
    return json::readObject(v, out, table, key);                             \
  }                                                                          \
  void writeJson(base::JsonWriter& w, const T& value) { json::writeObject(w, value, table); }

// Each record declared in records.h needs its line here, paired with its own table.
TARVIK_AGENTAPI_RECORD_IMPL(HostStats, kHostFields)
TARVIK_AGENTAPI_RECORD_IMPL(CPUStats, kCPUFields)
TARVIK_AGENTAPI_RECORD_IMPL(MemoryStats, kMemoryFields)
TARVIK_AGENTAPI_RECORD_IMPL(DiskStats, kDiskFields)
TARVIK_AGENTAPI_RECORD_IMPL(NetworkStat, kNetworkFields)
TARVIK_AGENTAPI_RECORD_IMPL(StatsResponse, kStatsFields)
TARVIK_AGENTAPI_RECORD_IMPL(ProcessStat, kProcessFields)
TARVIK_AGENTAPI_RECORD_IMPL(TopResponse, kTopFields)
TARVIK_AGENTAPI_RECORD_IMPL(DirStat, kDirFields)
TARVIK_AGENTAPI_RECORD_IMPL(DUResponse, kDUFields)
TARVIK_AGENTAPI_RECORD_IMPL(PingReply, kPingFields)
#undef TARVIK_AGENTAPI_RECORD_IMPL

}  // namespace tarvik::agentapi

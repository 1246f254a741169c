// The node agent's JSON replies, shared by the agent (which writes them) and
// the client (which reads them). Reading follows the codec's rules: unknown
// keys are ignored, missing keys leave the zero value, times are RFC 3339.
// Decoding a reply body is in agentapi/records_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"

namespace tarvik::agentapi {

struct HostStats {
  std::string hostname;
  std::string os;
  std::string arch;
  double uptime_seconds = 0;
  bool operator==(const HostStats&) const = default;
};

struct CPUStats {
  std::int64_t logical_cores = 0;
  double usage_percent = 0;
  double load_1 = 0;
  double load_5 = 0;
  double load_15 = 0;
  bool operator==(const CPUStats&) const = default;
};

struct MemoryStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  double used_percent = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  double swap_used_percent = 0;
  bool operator==(const MemoryStats&) const = default;
};

// One mounted file system.
struct DiskStats {
  std::string source;
  std::string mount_point;
  std::string fs_type;
  std::string device;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t used_bytes = 0;
  double used_percent = 0;
  bool read_only = false;
  std::string device_state;  // optional
  std::uint64_t errors_count = 0;
  std::string health;
  std::vector<std::string> warnings;  // optional
  bool operator==(const DiskStats&) const = default;
};

// One interface; counters since the node started.
struct NetworkStat {
  std::string interface;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_drops = 0;
  std::uint64_t tx_drops = 0;
  bool operator==(const NetworkStat&) const = default;
};

// Reply of /api/v1/stats.
struct StatsResponse {
  base::Time timestamp;
  HostStats host;
  CPUStats cpu;
  MemoryStats memory;
  std::vector<DiskStats> disk;
  std::vector<NetworkStat> network;
  bool operator==(const StatsResponse&) const = default;
};

struct ProcessStat {
  std::int64_t pid = 0;
  std::string user;
  std::string command;
  double cpu_percent = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t vsz_bytes = 0;
  std::uint64_t io_read_bytes = 0;   // total read
  std::uint64_t io_write_bytes = 0;  // total written
  bool operator==(const ProcessStat&) const = default;
};

// Reply of /api/v1/top.
struct TopResponse {
  base::Time timestamp;
  std::int64_t sample_ms = 0;
  std::int64_t total_procs = 0;
  std::vector<ProcessStat> top_by_cpu;
  std::vector<ProcessStat> top_by_memory;
  std::vector<ProcessStat> top_by_io;
  bool operator==(const TopResponse&) const = default;
};

struct DirStat {
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  bool operator==(const DirStat&) const = default;
};

// Reply of /api/v1/du.
struct DUResponse {
  base::Time timestamp;
  std::string root;
  std::vector<DirStat> entries;
  bool truncated = false;
  bool operator==(const DUResponse&) const = default;
};

// Reply of /api/v1/ping.
struct PingReply {
  std::string version;
  bool operator==(const PingReply&) const = default;
};

#define TARVIK_AGENTAPI_RECORD(T)                                                         \
  [[nodiscard]] base::Status readJson(base::json::Value v, T& out, std::string_view key); \
  void writeJson(base::JsonWriter& w, const T& value);
TARVIK_AGENTAPI_RECORD(HostStats)
TARVIK_AGENTAPI_RECORD(CPUStats)
TARVIK_AGENTAPI_RECORD(MemoryStats)
TARVIK_AGENTAPI_RECORD(DiskStats)
TARVIK_AGENTAPI_RECORD(NetworkStat)
TARVIK_AGENTAPI_RECORD(StatsResponse)
TARVIK_AGENTAPI_RECORD(ProcessStat)
TARVIK_AGENTAPI_RECORD(TopResponse)
TARVIK_AGENTAPI_RECORD(DirStat)
TARVIK_AGENTAPI_RECORD(DUResponse)
TARVIK_AGENTAPI_RECORD(PingReply)
#undef TARVIK_AGENTAPI_RECORD

// A reply as compact JSON, the agent's wire form.
template <class T>
[[nodiscard]] base::Result<std::string> encodeReply(const T& value) {
  return base::json::encode(value, base::JsonStyle{.indent = "", .escape_html = false});
}

}  // namespace tarvik::agentapi

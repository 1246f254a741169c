// The /proc texts behind /api/v1/stats, decoded from their text alone so
// that they can be checked against a kernel's files kept as fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"

namespace tarvik::agent {

// `part` of `whole` in percent; 0 of nothing.
[[nodiscard]] double percentOf(std::uint64_t part, std::uint64_t whole);

// The all-CPU line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;   // everything but idle and iowait
  std::uint64_t total = 0;  // user nice system idle iowait irq softirq steal
};
// Nothing when the first line is not "cpu" with at least four figures.
[[nodiscard]] std::optional<CpuTimes> parseCpuTimes(std::string_view proc_stat);

// /proc/meminfo in bytes; MemFree + Buffers + Cached stand in for a
// missing MemAvailable (kernels before 3.14).
[[nodiscard]] agentapi::MemoryStats parseMeminfo(std::string_view meminfo);

// /proc/net/dev: one record per interface, in the file's order.
[[nodiscard]] std::vector<agentapi::NetworkStat> parseNetDev(std::string_view net_dev);

// One line of /proc/self/mounts, its octal escapes ("\040" for a blank)
// undone.
struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string fs_type;
  bool read_only = false;  // "ro" among the options
};
// The mounts of file systems on a disk (or a container's root overlay),
// the first for each mount point; pseudo file systems are left out.
[[nodiscard]] std::vector<MountEntry> parseMounts(std::string_view mounts);

}  // namespace tarvik::agent

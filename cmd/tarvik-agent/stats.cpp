/*
 * Gathers the node's host, CPU, memory, disk and network figures from /proc, /sys and system
 * calls, leaving most text parsing to helpers. Each call reads afresh, except that CPU usage is a
 * difference between two samples, so CpuUsage keeps the last one between calls. A source that
 * cannot be read leaves its figures unset or its list empty instead of failing the call.
 */
#include "stats.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "proc_text.h"
#include "stats_text.h"

namespace tarvik::agent {
namespace {

using namespace std::chrono_literals;

// Shorter than this since the last sample, the last figure is reused: a
// delta over a few milliseconds says nothing.
constexpr auto kMinInterval = 200ms;
// Longer than this, the average since the last sample is stale.
constexpr auto kMaxInterval = 60s;
// addHealth's warning text spells this figure out, so change both together.
constexpr double kFullWarnPercent = 90;

// Links are resolved because /sys/class/block uses kernel names: /dev/mapper/data linking to
// /dev/dm-0 gives "dm-0". A source outside /dev/ gives "", and fillDevice then looks nothing up.
std::string deviceName(const std::string& source) {
  if (!source.starts_with("/dev/")) return "";
  char resolved[PATH_MAX];
  std::string path = ::realpath(source.c_str(), resolved) != nullptr ? resolved : source;
  auto slash = path.rfind('/');
  return path.substr(slash + 1);
}

std::string readTrimmed(const std::string& path) {
  auto text = readProcFile(path, 4096);
  return text ? std::string(base::trimSpace(*text)) : "";
}

void addHealth(agentapi::DiskStats& d) {
  if (d.read_only) d.warnings.push_back("file system is mounted read-only");
  if (d.errors_count > 0) {
    d.warnings.push_back(std::to_string(d.errors_count) + " file system errors recorded");
  }
  // An empty state means none could be read, which is no warning.
  if (!d.device_state.empty() && d.device_state != "running" && d.device_state != "live") {
    d.warnings.push_back("device state is " + d.device_state);
  }
  if (d.used_percent >= kFullWarnPercent) d.warnings.push_back("usage is above 90%");
  d.health = d.warnings.empty() ? "ok" : "warning";
}

void fillDevice(agentapi::DiskStats& d) {
  d.device = deviceName(d.source);
  if (d.device.empty()) return;
  std::string block = "/sys/class/block/" + d.device;
  d.device_state = readTrimmed(block + "/device/state");
  // A partition's entry links to a directory inside its disk's, so ".." reaches the disk, which
  // has the state.
  if (d.device_state.empty()) d.device_state = readTrimmed(block + "/../device/state");
  if (d.fs_type == "ext4")
    d.errors_count = toU64(readTrimmed("/sys/fs/ext4/" + d.device + "/errors_count"));
}

}  // namespace

std::optional<CpuUsage::Sample> CpuUsage::read() {
  auto text = readProcFile("/proc/stat", 4096);
  if (!text) return std::nullopt;
  auto times = parseCpuTimes(*text);
  if (!times) return std::nullopt;
  return Sample{.busy = times->busy, .total = times->total, .at = std::chrono::steady_clock::now()};
}

// The lock is held through the sleep, so callers arriving meanwhile wait and then normally reuse
// the fresh figure. A first call, or one after a long pause, takes a new baseline and blocks for
// kMinInterval.
double CpuUsage::percent() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (last_ && now - last_->at < kMinInterval) return last_percent_;
  if (!last_ || now - last_->at > kMaxInterval) {
    last_ = read();
    std::this_thread::sleep_for(kMinInterval);
  }
  auto cur = read();
  if (!cur || !last_) return 0;
  std::uint64_t dt = cur->total - last_->total;
  // Busy going from 1000 to 1050 while total goes from 8000 to 8200 is 50 of 200 ticks, a quarter.
  // A busy count that fell would wrap around when subtracted, so it counts as 0.
  std::uint64_t db = cur->busy >= last_->busy ? cur->busy - last_->busy : 0;
  last_percent_ = dt == 0 ? 0 : percentOf(db, dt);
  last_ = cur;
  return last_percent_;
}

// Gives Go's names for the kernel's machine names; one not listed, such as "riscv64", passes
// through unchanged.
std::string goArch(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "386";
  return std::string(machine);
}

agentapi::HostStats hostStats() {
  agentapi::HostStats h;
  utsname u{};
  if (::uname(&u) == 0) {
    h.hostname = u.nodename;
    h.arch = goArch(u.machine);
  }
  h.os = "linux";
  if (auto up = readProcFile("/proc/uptime", 256)) {
    auto f = fields(*up);
    if (!f.empty()) h.uptime_seconds = toDouble(f[0]);
  }
  return h;
}

agentapi::CPUStats cpuStats(CpuUsage& usage) {
  agentapi::CPUStats c;
  c.logical_cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // This may sleep for kMinInterval, so the load averages are read after it.
  c.usage_percent = usage.percent();
  if (auto load = readProcFile("/proc/loadavg", 256)) {
    auto f = fields(*load);
    if (f.size() >= 3) {
      c.load_1 = toDouble(f[0]);
      c.load_5 = toDouble(f[1]);
      c.load_15 = toDouble(f[2]);
    }
  }
  return c;
}

agentapi::MemoryStats memoryStats() {
  auto text = readProcFile("/proc/meminfo", 64 * 1024);
  return parseMeminfo(text ? *text : "");
}

std::vector<agentapi::DiskStats> diskStats() {
  std::vector<agentapi::DiskStats> out;
  auto text = readProcFile("/proc/self/mounts");
  if (!text) return out;
  for (auto& m : parseMounts(*text)) {
    struct statvfs vfs {};
    // A mount that cannot be queried is left out, and the rest are still reported.
    if (::statvfs(m.mount_point.c_str(), &vfs) != 0) continue;
    agentapi::DiskStats d;
    d.source = std::move(m.source);
    d.mount_point = std::move(m.mount_point);
    d.fs_type = std::move(m.fs_type);
    std::uint64_t frsize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    d.total_bytes = vfs.f_blocks * frsize;
    d.free_bytes = vfs.f_bavail * frsize;
    d.used_bytes = (vfs.f_blocks - vfs.f_bfree) * frsize;
    // Blocks reserved for root count as neither used nor free: of 1000 blocks with 150 free, 100
    // of them available to ordinary users, 850 are used, and the share is 850 of 950, not of 1000.
    d.used_percent = percentOf(d.used_bytes, d.used_bytes + d.free_bytes);
    d.read_only = (vfs.f_flag & ST_RDONLY) != 0 || m.read_only;
    fillDevice(d);
    // Must come last, as it judges the usage, read-only flag, device state and error count set
    // above.
    addHealth(d);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<agentapi::NetworkStat> networkStats() {
  auto text = readProcFile("/proc/net/dev", 256 * 1024);
  return text ? parseNetDev(*text) : std::vector<agentapi::NetworkStat>{};
}

}  // namespace tarvik::agent

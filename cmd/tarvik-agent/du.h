// Directory sizes for /api/v1/du: the space used below each directory
// directly inside a root, on the root's own file system only (like du -x,
// which also keeps /proc and other mounts out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentapi/records.h"
#include "base/error.h"

namespace tarvik::agent {

struct DUOptions {
  std::string root = "/";
  std::int64_t limit = 20;                   // entries kept, largest first
  std::chrono::milliseconds timeout{10000};  // then the walk stops, truncated
};

inline constexpr std::string_view kPathWithNul = "path must not contain a NUL byte";

// kPathWithNul, "not a directory: %s" or the lstat error for a bad root. Space is counted
// in allocated blocks, as du does; hard links are counted at each name.
[[nodiscard]] base::Result<agentapi::DUResponse> dirSizes(const DUOptions& options,
                                                          const std::atomic<bool>& stop);

}  // namespace tarvik::agent

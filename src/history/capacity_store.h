// Disk capacity samples of every node: used and total bytes per mount, one
// JSON line per sample in history/capacity/<file id>.jsonl under the data
// directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "history/record_store.h"

namespace tarvik::history {

struct CapacityDiskPoint {
  std::string mount;
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct CapacitySnapshot {
  base::Time timestamp;
  // One entry per mounted file system.
  std::vector<CapacityDiskPoint> disks;
};

// The capacity history: a record without disks is neither written nor
// loaded. Read failures are "scan capacity: ..."; open, encode and write
// failures are returned unwrapped.
class CapacityStore : public RecordStore<CapacitySnapshot> {
 public:
  // base (or "." when blank) joined with "history/capacity". The clock must
  // outlive the store.
  [[nodiscard]] static CapacityStore NewCapacityStore(std::string_view base);
  [[nodiscard]] static CapacityStore NewCapacityStore(std::string_view base,
                                                      const base::Clock& clock);

 private:
  using RecordStore::RecordStore;
};

extern template class RecordStore<CapacitySnapshot>;

}  // namespace tarvik::history

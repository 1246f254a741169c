// Availability samples of every node: whether its agent answered and the
// state of each VM, one JSON line per sample in
// history/availability/<file id>.jsonl under the data directory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "history/record_store.h"

namespace tarvik::history {

struct AvailabilitySnapshot {
  base::Time timestamp;
  // The node's agent answered the statistics request.
  bool cluster_up = false;
  // VM name to its state as listed on the node ("running", "shut off").
  std::map<std::string, std::string> vm_states;
  // The failure text when the agent did not answer.
  std::string error;
};

// The availability history: every record is written and loaded (also one
// without VM states). Read failures are "scan availability: ..."; open,
// encode and write failures are returned unwrapped.
class AvailabilityStore : public RecordStore<AvailabilitySnapshot> {
 public:
  // base (or "." when blank) joined with "history/availability". The clock
  // must outlive the store.
  [[nodiscard]] static AvailabilityStore NewAvailabilityStore(std::string_view base);
  [[nodiscard]] static AvailabilityStore NewAvailabilityStore(std::string_view base,
                                                              const base::Clock& clock);

 private:
  using RecordStore::RecordStore;
};

extern template class RecordStore<AvailabilitySnapshot>;

}  // namespace tarvik::history

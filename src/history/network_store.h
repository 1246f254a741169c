// Network samples of every node: receive and transmit rates per interface,
// one JSON line per sample in history/network/<file id>.jsonl under the data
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

struct InterfaceSample {
  std::string interface;
  // Megabits (10^6 bits) per second since the writer's previous reading.
  double rx_mbps = 0;
  double tx_mbps = 0;
  // The agent's running totals of dropped packets.
  std::uint64_t rx_drops = 0;
  std::uint64_t tx_drops = 0;
};

struct NetworkSnapshot {
  base::Time timestamp;
  std::vector<InterfaceSample> interfaces;
};

// The network history: a record without interfaces is neither written nor
// loaded. Its errors are "create history dir: ...", "open history file:
// ...", "marshal history snapshot: ..." (a rate that is not finite),
// "append history snapshot: ..." and "scan history file: ...".
class NetworkStore : public RecordStore<NetworkSnapshot> {
 public:
  // base (or "." when blank) joined with "history/network". Creates nothing.
  // The clock, which stamps records with a zero time, must outlive the store.
  [[nodiscard]] static NetworkStore NewNetworkStore(std::string_view base);
  [[nodiscard]] static NetworkStore NewNetworkStore(std::string_view base,
                                                    const base::Clock& clock);

 private:
  using RecordStore::RecordStore;
};

extern template class RecordStore<NetworkSnapshot>;

}  // namespace tarvik::history

// Records as text for comparisons in tests: doubles in their shortest form,
// so equal text means equal records, down to the sign of a zero and the
// time stamp's offset.
#pragma once

#include <fmt/format.h>

#include <string>

#include "history/network_store.h"

namespace tarvik::history {

inline std::string recordText(const NetworkSnapshot& s) {
  std::string out = s.timestamp.rfc3339Nano();
  for (const auto& i : s.interfaces) {
    out += fmt::format(" [{}|{}|{}|{}|{}]", i.interface, i.rx_mbps, i.tx_mbps, i.rx_drops,
                       i.tx_drops);
  }
  return out;
}

}  // namespace tarvik::history

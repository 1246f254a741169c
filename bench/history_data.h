// The benchmarks' network history: 30 days of 30-second samples (86,400
// lines) of 40 interfaces "enp<i>s0" with random rates of 0 to 10,000 Mbps
// from a fixed seed, ending now.
#pragma once

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "history/network_store.h"

namespace tarvik::bench {

inline constexpr int kHistoryLines = 86'400;
inline constexpr int kHistoryInterfaces = 40;
inline constexpr int kHistoryStepSeconds = 30;

// False when an append fails.
inline bool writeBenchHistory(const history::NetworkStore& store, std::string_view id) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> rate(0, 10'000);
  std::vector<history::InterfaceSample> interfaces(kHistoryInterfaces);
  for (int i = 0; i < kHistoryInterfaces; ++i)
    interfaces[i].interface = "enp" + std::to_string(i) + "s0";
  const base::Time first =
      base::Time::fromSystem(std::chrono::system_clock::now())
          .utc()
          .add(-std::chrono::seconds(std::int64_t{kHistoryLines} * kHistoryStepSeconds));
  for (int n = 0; n < kHistoryLines; ++n) {
    for (auto& s : interfaces) {
      s.rx_mbps = rate(gen);
      s.tx_mbps = rate(gen);
    }
    if (!store.Append(id, {first.add(std::chrono::seconds(std::int64_t{n} * kHistoryStepSeconds)),
                           interfaces})) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvik::bench

// One network history line, any bytes: when the quick decoder takes it,
// the record is exactly what the JSON decoder makes of the same line,
// every rate bit for bit; and a line the JSON decoder cannot read is never
// taken.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/json_decode.h"
#include "fuzz_check.h"
#include "history/network_line.h"

namespace {

namespace hist = tarvik::history;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  hist::NetworkSnapshot quick;
  // A record that is used again, as the scan reuses its storage.
  quick.interfaces.resize(3, {.interface = "stale", .rx_mbps = 1, .tx_mbps = 2, .rx_drops = 3, .tx_drops = 4});
  if (!hist::decodeNetworkLine(line, quick)) return 0;

  simdjson::dom::parser parser;
  auto doc = tarvik::base::json::parse(parser, line);
  FUZZ_CHECK(doc);
  hist::NetworkSnapshot plain;
  FUZZ_CHECK(hist::readJson(*doc, plain, ""));
  FUZZ_CHECK(quick.timestamp == plain.timestamp);
  FUZZ_CHECK(quick.interfaces.size() == plain.interfaces.size());
  for (std::size_t i = 0; i < plain.interfaces.size(); ++i) {
    const auto& q = quick.interfaces[i];
    const auto& p = plain.interfaces[i];
    FUZZ_CHECK(q.interface == p.interface);
    FUZZ_CHECK(sameBits(q.rx_mbps, p.rx_mbps));
    FUZZ_CHECK(sameBits(q.tx_mbps, p.tx_mbps));
    FUZZ_CHECK(q.rx_drops == p.rx_drops);
    FUZZ_CHECK(q.tx_drops == p.tx_drops);
  }
  return 0;
}

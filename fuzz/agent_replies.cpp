// The node agent's replies as the client reads them. The first byte picks
// the record (stats, top, du, ping), the rest is the body. A body that
// decodes encodes again, and that wire form decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agentapi/records.h"
#include "agentapi/records_json.h"
#include "fuzz_check.h"

namespace {

namespace api = tarvik::agentapi;

template <class T>
void roundTrip(std::string_view body) {
  auto got = api::decodeReply<T>(body);
  if (!got) return;
  auto wire = api::encodeReply(*got);
  if (!wire) return;  // a time the wire form cannot hold
  auto again = api::decodeReply<T>(*wire);
  if (!again) std::fprintf(stderr, "wire %s: %s\n", wire->c_str(), again.error().message().c_str());
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: roundTrip<api::StatsResponse>(body); break;
    case 1: roundTrip<api::TopResponse>(body); break;
    case 2: roundTrip<api::DUResponse>(body); break;
    default: roundTrip<api::PingReply>(body); break;
  }
  return 0;
}

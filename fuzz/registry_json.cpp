// The registry document as the store reads it: decode, then the normal
// form. The normal form is a fixed point, and its JSON decodes back to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cluster/model.h"
#include "cluster/normalize.h"
#include "fuzz_check.h"

namespace cl = tarvik::cluster;
using tarvik::base::Time;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reg = cl::decodeRegistryJson(in);
  if (!reg) return 0;
  const Time now = Time::fromCivil(2026, 12, 15, 10, 0, 0);
  cl::normalizeRegistry(*reg, now);

  cl::Registry again = *reg;
  cl::normalizeRegistry(again, Time::fromCivil(2027, 1, 1, 0, 0, 0));
  FUZZ_CHECK(again == *reg);

  auto json = cl::encodeRegistryJson(*reg);
  FUZZ_CHECK(json);
  auto decoded = cl::decodeRegistryJson(*json);
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(*decoded == *reg);
  return 0;
}

// Go durations and RFC 3339 times from any text. A parsed duration prints
// in Go's canonical form and that text parses back to the same duration; a
// parsed time prints (with nanoseconds) and parses back to the same instant
// and offset.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.h"
#include "fuzz_check.h"

using tarvik::base::formatDuration;
using tarvik::base::parseDuration;
using tarvik::base::Time;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = parseDuration(in)) {
    const auto text = formatDuration(*d);
    auto again = parseDuration(text);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *d);
  }

  if (auto t = Time::parseRfc3339(in)) {
    const auto text = t->rfc3339Nano();
    auto again = Time::parseRfc3339(text);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *t);
    FUZZ_CHECK(again->offsetSeconds() == t->offsetSeconds());
    FUZZ_CHECK(again->rfc3339Nano() == text);
    (void)t->utc().rfc3339();
    (void)t->dateTime();
    (void)t->compactUtc();
  }
  return 0;
}

// A getUpdates reply from the Bot API, any bytes, read from a few offsets:
// a decoded reply never moves the offset back, and every update at or past
// the offset, read or passed over, lies before the next one.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "bot/telegram_api.h"
#include "fuzz_check.h"

namespace {

void decodeFrom(std::string_view body, std::int64_t offset) {
  auto got = tarvik::bot::decodeUpdates(body, offset);
  if (!got) return;
  FUZZ_CHECK(got->next_offset >= offset);
  auto passed = [&](std::int64_t id) {
    if (id >= offset && id < std::numeric_limits<std::int64_t>::max()) {
      FUZZ_CHECK(id < got->next_offset);
    }
  };
  for (const auto& u : got->updates) passed(u.update_id);
  for (const auto& s : got->skipped) {
    if (s.update_id) passed(*s.update_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1} << 40,
                              std::numeric_limits<std::int64_t>::max()}) {
    decodeFrom(body, offset);
  }
  return 0;
}

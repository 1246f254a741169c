// base::sanitizeNodeText on any bytes: its output never holds ESC, another
// C0 control but tab and line feed, DEL, a C1 control or invalid UTF-8, and
// cleaning twice changes nothing. With colours kept, the only ESC left
// opens an SGR sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/sanitize.h"
#include "fuzz_check.h"
#include "fuzz_text.h"

namespace {

using tarvik::base::SanitizeOptions;
using tarvik::base::sanitizeNodeText;
using fuzz_text::eachCodePoint;
using fuzz_text::sgrAt;

void checkClean(std::string_view in, bool keep_sgr) {
  const std::string out = sanitizeNodeText(in, SanitizeOptions{.keep_sgr = keep_sgr});
  const bool valid = eachCodePoint(out, [&](char32_t cp, std::size_t at) {
    if (cp == 0x1B) {
      FUZZ_CHECK(keep_sgr && sgrAt(out, at));
      return;
    }
    FUZZ_CHECK(cp == '\t' || cp == '\n' || cp >= 0x20);
    FUZZ_CHECK(cp != 0x7F);
    FUZZ_CHECK(cp < 0x80 || cp > 0x9F);
  });
  FUZZ_CHECK(valid);
  FUZZ_CHECK(sanitizeNodeText(out, SanitizeOptions{.keep_sgr = keep_sgr}) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkClean(in, false);
  checkClean(in, true);
  return 0;
}

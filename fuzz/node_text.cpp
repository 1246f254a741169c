// base::sanitizeNodeText on any bytes: its output never holds ESC, a C0
// control (tab and line feed pass only in the multi-line form), DEL, a C1
// control, a bidirectional control or invalid UTF-8, and cleaning twice
// changes nothing. With colours kept, the only ESC left opens an SGR
// sequence. Behind a control string opened before the bytes and ended by
// CAN, SUB or a line feed, text survives in the cleaner and in the output
// gate alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/output_gate.h"
#include "base/sanitize.h"
#include "fuzz_check.h"
#include "fuzz_text.h"

namespace {

using fuzz_text::eachCodePoint;
using fuzz_text::sgrAt;
using tarvik::base::sanitizeNodeText;
using tarvik::base::SanitizeOptions;

void checkClean(std::string_view in, bool keep_sgr, bool multi_line) {
  const SanitizeOptions options{.keep_sgr = keep_sgr, .multi_line = multi_line};
  const std::string out = sanitizeNodeText(in, options);
  const bool valid = eachCodePoint(out, [&](char32_t cp, std::size_t at) {
    if (cp == 0x1B) {
      FUZZ_CHECK(keep_sgr && sgrAt(out, at));
      return;
    }
    FUZZ_CHECK((multi_line && (cp == '\t' || cp == '\n')) || cp >= 0x20);
    FUZZ_CHECK(cp != 0x7F);
    FUZZ_CHECK(cp < 0x80 || cp > 0x9F);
    FUZZ_CHECK(cp < 0x202A || cp > 0x202E);
    FUZZ_CHECK(cp < 0x2066 || cp > 0x2069);
  });
  FUZZ_CHECK(valid);
  FUZZ_CHECK(sanitizeNodeText(out, options) == out);
  if (!keep_sgr) FUZZ_CHECK(!tarvik::base::hasControlText(out) || multi_line);
}

void checkTextAfterAString(std::string_view in) {
  constexpr std::string_view kTail = "tail-survives\n";
  for (std::string_view open : {"\x1b]", "\x1bP", "\x1b_", "\xc2\x9d"}) {
    for (std::string_view end : {"\x18", "\x1a", "\n"}) {
      const std::string text = std::string(open) + std::string(in) + std::string(end) + std::string(kTail);
      FUZZ_CHECK(sanitizeNodeText(text, {.multi_line = true}).ends_with(kTail));
      tarvik::base::OutputGate gate;
      std::string out;
      gate.feed(text, out);
      gate.finish(out);
      FUZZ_CHECK(out.ends_with(kTail));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool keep_sgr : {false, true}) {
    for (bool multi_line : {false, true}) checkClean(in, keep_sgr, multi_line);
  }
  checkTextAfterAString(in);
  return 0;
}

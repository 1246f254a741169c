// What the dashboard draws from text it did not write, any bytes: command
// output made safe for the console, typed text in caret form, and privacy
// masking of a frame. Console output keeps no escape (the console's own
// styles colour it afterwards) and no control but tab and line feed; caret
// form keeps no control at all; secret masking takes any line and finds a
// secret option after any text; privacy masking keeps the frame's lines
// and every escape byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret_mask.h"
#include "fuzz_check.h"
#include "monitor/console.h"
#include "monitor/privacy.h"

namespace {

namespace mon = tarvik::monitor;

bool c1At(std::string_view s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) == 0xC2 && at + 1 < s.size() &&
         static_cast<unsigned char>(s[at + 1]) >= 0x80 && static_cast<unsigned char>(s[at + 1]) <= 0x9F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string chunk = mon::sanitizeTerminalChunk(in);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    FUZZ_CHECK(c == '\t' || c == '\n' || c >= 0x20);
    FUZZ_CHECK(c != 0x7F);
    FUZZ_CHECK(!c1At(chunk, i));
  }

  const std::string caret = mon::caretForm(in);
  for (std::size_t i = 0; i < caret.size(); ++i) {
    const auto c = static_cast<unsigned char>(caret[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(!c1At(caret, i));
  }

  (void)tarvik::base::maskSecrets(in);
  // A secret option after any text is masked, whatever quotes it left open.
  const std::string_view kValue = "Zq9Xv";
  const auto count = [&](std::string_view s) {
    std::size_t n = 0;
    for (auto at = s.find(kValue); at != std::string_view::npos; at = s.find(kValue, at + 1)) ++n;
    return n;
  };
  FUZZ_CHECK(count(tarvik::base::maskSecrets(std::string(in) + " --password=Zq9Xv")) <= count(in));
  FUZZ_CHECK(count(tarvik::base::maskSecrets(std::string(in) + " --token Zq9Xv'")) <= count(in));

  const std::string masked = mon::applyPrivacyMultiline(in);
  FUZZ_CHECK(std::count(masked.begin(), masked.end(), '\n') == std::count(in.begin(), in.end(), '\n'));
  FUZZ_CHECK(std::count(masked.begin(), masked.end(), '\x1b') == std::count(in.begin(), in.end(), '\x1b'));
  return 0;
}

// What a command may send to a terminal: its text, its line breaks and our
// own colours, nothing else.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvik::testing {

// The colour roles' own sequences.
inline constexpr std::string_view kOwnColours[] = {
    "\x1b[0m",    "\x1b[1;92m", "\x1b[1;93m", "\x1b[1;91m", "\x1b[2m",    "\x1b[36m", "\x1b[94m",
    "\x1b[1;36m", "\x1b[90m",   "\x1b[1;97m", "\x1b[1;95m", "\x1b[1;96m", "\x1b[95m"};

// The text without our own colours. Any other escape or control character
// (C0 but the line feed, and the tab when `tabs` allows it; DEL, C1) or a
// bidirectional control (U+202A-U+202E, U+2066-U+2069) fails the test.
inline std::string withoutOwnColours(std::string_view text, std::string_view what,
                                     bool tabs = false) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool own = false;
    for (std::string_view c : kOwnColours) {
      if (text.substr(i).starts_with(c)) {
        i += c.size();
        own = true;
        break;
      }
    }
    if (own) continue;
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const bool c1 = c == 0xc2 && next(1) < 0xa0 && next(1) >= 0x80;
    const bool bidi = c == 0xe2 && ((next(1) == 0x80 && next(2) >= 0xaa && next(2) <= 0xae) ||
                                    (next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9));
    if ((c < 0x20 && c != '\n' && !(tabs && c == '\t')) || c == 0x7f || c1 || bidi) {
      ADD_FAILURE() << what << ": control byte " << static_cast<int>(c) << " at " << i << " in "
                    << ::testing::PrintToString(std::string(text));
      return out;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace tarvik::testing

// Privacy masking: hides, in what the dashboard draws, the pieces of text
// that identify machines or carry secrets (key-value secrets, bearer tokens
// and secret options, long hexadecimal and Base64 strings, MAC, IPv4 and
// IPv6 addresses, e-mail addresses, host names). Only the drawn text
// changes; the model and every stored value stay as they are.
//
// Styled text is masked on its visible characters: escape sequences are
// kept byte for byte where they stand, and the patterns see the visible
// text only, so a finding split by a colour change is still found. The
// patterns are compiled once, on first use, and shared read-only: every
// function here is safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::monitor {

// The four mask characters, used by position: U+259A, U+259E, U+2593,
// U+2592.
inline constexpr std::string_view kPrivacyMasks[4] = {"\u259A", "\u259E", "\u2593", "\u2592"};

// Every character of plain text replaced by mask number (position mod 4);
// tabs, line feeds and spaces stay and still count. Positions count
// columns: a wide character becomes two mask characters and a zero-width
// one none, so the text keeps its width.
[[nodiscard]] std::string privacyMask(std::string_view text);

// One line with every finding masked, in this order: bearer tokens, secret
// options ("--token x"), key-value secrets ("password: x", the spaces after
// the sign dropped), Base64, hexadecimal, MAC, IPv4, IPv6 (also the
// shortened "fe80::1" form), e-mail addresses, host names. Mask characters
// are not word characters, so a later pattern never matches inside an
// earlier mask.
[[nodiscard]] std::string privacyRedact(std::string_view line);

// Every line of the text through privacyRedact; an empty text is returned
// as it is.
[[nodiscard]] std::string applyPrivacyMultiline(std::string_view text);

}  // namespace tarvik::monitor

// Base64 (standard alphabet with padding) and hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvik::base {

[[nodiscard]] std::string base64Encode(std::string_view data);
// Line feeds and carriage returns inside the text are skipped. Errors read
// "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);
// base64Decode where the text lies: the decoded bytes replace the first of
// its bytes, and their count is returned. The same text gives the same bytes
// or the same error as base64Decode; on an error the buffer holds a partly
// decoded mix.
[[nodiscard]] Result<std::size_t> base64DecodeInPlace(std::span<char> text);

// Lower-case hexadecimal.
[[nodiscard]] std::string hexEncode(std::string_view data);
[[nodiscard]] Result<std::string> hexDecode(std::string_view text);

}  // namespace tarvik::base

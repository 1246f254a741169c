// The wide half of the Base64 decoder: whole blocks of 32 symbols at a
// time on processors with AVX2, for the large texts (the registry file).
#pragma once

#include <cstddef>

namespace tarvik::base {

// Decodes whole blocks of 32 plain symbols of the standard alphabet from
// the start of `in` (`size` bytes), 24 bytes out per block, and returns the
// symbols consumed: a multiple of 32, stopping before the first block that
// holds any other byte (padding, a line break, a bad byte) and at once
// where the processor lacks AVX2. The caller decodes the rest. Each block's
// output is written after the block is read and never reaches past it, so
// `out` may be `in` itself.
[[nodiscard]] std::size_t decodeBase64Blocks(const char* in, std::size_t size, char* out);

}  // namespace tarvik::base

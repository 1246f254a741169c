// The chart font (DejaVu Sans), embedded in the executable at build time so
// charts look the same on every machine and need no installed fonts.
#pragma once

#include <string_view>

namespace tarvik::history {

// The font file's bytes; valid for the life of the process.
[[nodiscard]] std::string_view chartFontData();

}  // namespace tarvik::history

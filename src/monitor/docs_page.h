// The docs view's built-in reference page: 190 fixed lines of the program's
// commands with their variants and examples, part of the program (nothing
// is read from files).
#pragma once

#include <span>
#include <string_view>

namespace tarvik::monitor {

// The page lines in order; static storage, never changed.
[[nodiscard]] std::span<const std::string_view> docsRawLines();

}  // namespace tarvik::monitor

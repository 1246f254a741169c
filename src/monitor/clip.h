// Cutting and padding one-line cells of the dashboard's tables by display
// columns, so columns stay aligned when a node's text holds wide
// characters (tui::truncate cuts with "..."). Meant for text already
// through the node-text sanitizer.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::monitor {

// The first n columns, with no marker.
[[nodiscard]] std::string cutRight(std::string_view text, int n);

// The text followed by blanks up to n columns (unchanged when wider).
[[nodiscard]] std::string padRight(std::string_view text, int n);
// Blanks up to n columns, then the text.
[[nodiscard]] std::string padLeft(std::string_view text, int n);

}  // namespace tarvik::monitor

// One line of a node's terminal output made safe to draw inside a box.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::monitor {

// The node-text sanitizer's result (no escape sequences, no controls),
// tabs expanded to the next multiple of 8 columns, cut to at most
// `max_cols` display columns. `raw` holds no line feed.
[[nodiscard]] std::string plainTerminalLine(std::string_view raw, int max_cols);

}  // namespace tarvik::monitor

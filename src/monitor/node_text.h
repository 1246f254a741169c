// Text from a node (or from command output) shown on one line of the
// dashboard.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::monitor {

// The node-text sanitizer's one-line form: line feeds and tabs become
// spaces, so one value never spills onto a second line of a panel.
[[nodiscard]] std::string nodeLine(std::string_view text);

}  // namespace tarvik::monitor

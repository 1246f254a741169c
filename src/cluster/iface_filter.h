// The interface filter of the sustained-traffic rule (AlertPolicy's
// net_sustain_include and net_sustain_exclude), shared by the monitor's
// alert lines and the bot's sustained-network alerts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cluster {

// The interface name, trimmed and lower-cased, is refused when empty; when
// `include` is not empty it must contain one of its items (trimmed,
// lower-cased, empty items skipped: a list of only empty items refuses
// everything); it is refused when it contains any non-empty `exclude` item.
// Pure; safe from any thread.
[[nodiscard]] bool ifaceAllowedByFilters(std::string_view name,
                                         const std::vector<std::string>& include,
                                         const std::vector<std::string>& exclude);

}  // namespace tarvik::cluster

// The one form of a line a worker writes to its log.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarvik::base {

// The text as one log entry: each of the `known` secrets masked wherever
// it stands (maskKnownSecrets: what a task printed of a stored token is
// no option's value), secret option values masked (maskSecrets), cleaned
// by sanitizeNodeText in its one-line form (so a line feed or tab of a
// node's output is a space and no output can begin an entry of its own),
// then one line feed.
[[nodiscard]] std::string logEntry(std::string_view text, std::span<const std::string> known = {});

}  // namespace tarvik::base

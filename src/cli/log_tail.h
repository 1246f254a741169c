// The last lines of a log file, for the `logs` sub-words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvik::cli {

// What stands in for the end of a line longer than 4 MiB.
inline constexpr std::string_view kLongLineMark = " … [line cut: longer than 4 MiB]";

// The last `n` lines (200 when n <= 0), oldest first, each without its
// trailing carriage returns and cleaned by base::sanitizeNodeText (tabs
// kept), so no escape or control of the file reaches a terminal. A line longer than 4 MiB comes back as its
// first 4 MiB (whole UTF-8 sequences) followed by kLongLineMark, so memory
// stays within n such lines. A missing file gives no lines and no error.
// The log is a file of the data directory `data_dir` (empty: the log's own
// directory) and is read only when it keeps the trust rule (base/trust.h).
[[nodiscard]] base::Result<std::vector<std::string>> readLastLines(
    const std::string& path, long n, const std::string& data_dir = {});

}  // namespace tarvik::cli

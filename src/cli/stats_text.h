// One agent statistics sample as plain text, and the size, rate and
// file-name formatters that commands, the monitor and the bot share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "agentapi/records.h"

namespace tarvik::cli {

// Time, host, CPU, RAM, swap (when there is swap) and the disk table.
void printStatsSnapshot(std::ostream& out, const agentapi::StatsResponse& stats);

// "1023 B", "1.50 KiB", "1024.00 KiB", "16.00 EiB".
[[nodiscard]] std::string humanBytes(std::uint64_t n);
[[nodiscard]] std::string humanBytesUint(std::uint64_t n);
// "500 Kbps", "1.0 Mbps", "2.50 Gbps"; "0 Mbps" for zero, negatives, NaN.
[[nodiscard]] std::string formatMbpsHuman(double mbps);
// ASCII letters, digits, "_" and "-" kept, every other character "_"; a
// leading "-" is "_" too, so the name is never taken for an option; cut to
// kFileNamePartChars; "cluster" when blank.
inline constexpr std::size_t kFileNamePartChars = 100;
[[nodiscard]] std::string sanitizeFilename(std::string_view name);

// The file name a command writes when given no path: each name (a node, an
// interface) made safe with sanitizeFilename, then the tail ("1d.png",
// "20250302.txt"), joined with "-". With a tail of up to 40 characters, two
// names and the temporary suffix of a replaced file stay within the 255
// bytes a file name may have.
[[nodiscard]] std::string defaultFileName(std::initializer_list<std::string_view> names,
                                          std::string_view tail);

// "%.1f%%" in the crit colour from 90, warn from 70, else ok.
[[nodiscard]] std::string percentCell(double value);

// printf-style fixed-point text with Go's words for the non-finite values
// ("NaN", "+Inf", "-Inf").
[[nodiscard]] std::string fixed(double value, int decimals);

}  // namespace tarvik::cli

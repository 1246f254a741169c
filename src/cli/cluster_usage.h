// The text forms of a usage snapshot (`cluster usage`), shared with the
// front ends that print one. Text from the node (host, processes, users,
// folders, interface names, agent errors) passes the node-text sanitizer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"
#include "cluster/usage.h"
#include "history/range.h"

namespace tarvik::cli {

// The node line, host, CPU/RAM/procs, the network figures, the top
// processes by CPU and by RAM and the top folders, each failed part as its
// error line instead.
void printUsageSnapshot(std::ostream& out, const history::RangeShortcut& range,
                        const cluster::UsageSnapshot& snapshot);
// PID, USER, CPU%, RSS, CMD of the processes with CPU or memory in use;
// "  (no data)" for an empty list.
void printProcessTable(std::ostream& out, const std::vector<agentapi::ProcessStat>& processes);
// SIZE, FILES, PATH; "  (no data)" for an empty list.
void printFolderTable(std::ostream& out, const std::vector<agentapi::DirStat>& entries);

// A command as the process table shows it: longer than 40 bytes, its
// first 37 bytes (backed off to a character boundary) and "...".
[[nodiscard]] std::string cutCommand(std::string_view command);

}  // namespace tarvik::cli

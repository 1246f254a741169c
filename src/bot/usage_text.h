// The texts of the usage, traffic, graph and p95 replies: the plain-text
// bodies (escaped by the caller), the photo captions (HTML) and the photo
// file names. Text from the node (host, processes, users, folders,
// interface names, errors) passes the node-text sanitizer first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentapi/records.h"
#include "cluster/p95.h"
#include "cluster/usage.h"
#include "history/range.h"

namespace tarvik::bot {

// range, samples, P95, max and avg, then the uplink and a history note
// when there are any; one "key:    value" line each.
[[nodiscard]] std::string formatTrafficForBot(const history::RangeShortcut& range,
                                              const cluster::UsageSnapshot& snapshot);

// The node line, host, CPU/RAM/procs, the network figures, the top five
// processes by CPU and by RAM and, unless the folder scan failed, the
// eight largest folders. Neither the folder nor the process error is shown.
[[nodiscard]] std::string formatUsageForBot(const history::RangeShortcut& range,
                                            const cluster::UsageSnapshot& snapshot);

// Appends "%5d %-8s %5.1f%% %8s  %s" lines for the first `limit`
// processes: the user cut to 8 bytes, a command over 28 bytes cut to 25
// and "...", both on character boundaries; "(no data)" for an empty list.
void writeBotProcLine(std::string& out, const std::vector<agentapi::ProcessStat>& processes,
                      std::size_t limit);

// A name as reply headers and captions show it: sanitized, cut to 200
// characters with "…", HTML-escaped. Two such names and the fixed text of
// a caption stay within the service's 1,024 characters.
[[nodiscard]] std::string chatName(std::string_view name);

// "📈 <b>node</b>  <i>label</i>\nP95: … · max: … · avg: … · N samples"
[[nodiscard]] std::string graphCaptionHTML(const history::RangeShortcut& range,
                                           const cluster::UsageSnapshot& snapshot);
// "📈 <b>P95 node</b>  <i>label</i>\niface: …\nP95: … · max: … · avg: … · N samples"
[[nodiscard]] std::string p95CaptionHTML(const cluster::InterfaceP95Report& report);

// "<node>-<range>.png" and "<node>-<iface>-<range>.png", made by
// cli::defaultFileName.
[[nodiscard]] std::string graphFileName(std::string_view node, const history::RangeShortcut& range);
[[nodiscard]] std::string p95FileName(const cluster::InterfaceP95Report& report);

}  // namespace tarvik::bot

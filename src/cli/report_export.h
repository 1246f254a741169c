// The inventory report of `cluster report export`: one row per node, its
// JSON document and its CSV table, and the parallel reachability probe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cluster/model.h"
#include "cluster/service.h"

namespace tarvik::cli {

struct ReportRow {
  std::string name;
  std::string id;
  std::string host;
  std::string user;
  bool active = false;
  std::string agent;          // "installed" or "none"
  std::string agent_version;  // as stored
  std::string software;       // the software summary
  cluster::StringList tags;
  std::string updated_at;  // RFC 3339, whole seconds, UTC
  std::string reachable;   // "up", "down", or empty when not probed
};

// The rows of `list` in its order, without reachability.
[[nodiscard]] std::vector<ReportRow> buildReportRows(const cluster::ClusterList& list);

// Pings the agent of every node whose agent is installed, each under its own
// `limit` within `ctx`, several at once (a refused or silent node costs its
// limit, not the sum of all), and sets the row's reachable text: "up" for
// an answer below 400 without error, else "down". `rows` are those of
// `nodes`.
void probeReportRows(cluster::Service& service, const base::Context& ctx,
                     const std::vector<cluster::Cluster>& nodes, base::Duration limit,
                     std::vector<ReportRow>& rows);

// {"clusters": [...], "generated_at": ...} indented by two spaces with a
// line feed; tags and reachable left out when empty.
[[nodiscard]] base::Result<std::string> encodeReportJSON(const std::vector<ReportRow>& rows,
                                                         base::Time generated_at);

// The header and one record per row, LF-terminated. Node-supplied cells are
// cleaned of escapes and controls; a cell that a spreadsheet would take
// for a formula ("=", "+", "-", "@", tab or CR first; a lone "-" is text)
// gets a leading "'"; a cell with a comma, a double quote or a line break
// is quoted.
[[nodiscard]] std::string encodeReportCSV(const std::vector<ReportRow>& rows);

// One CSV cell: the formula guard, then quoting.
[[nodiscard]] std::string csvCell(std::string_view text);

}  // namespace tarvik::cli

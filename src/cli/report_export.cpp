/*
 * Flattens the stored node list into report rows and renders them as JSON or CSV. Rows start with
 * an empty reachable text, which the optional probe fills in place, pairing rows and nodes by
 * index. The CSV side passes stored text through cleaning, the formula guard and quoting in that
 * order, while the JSON side hands the row values to the writer as they are.
 */
#include "cli/report_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json_decode.h"
#include "base/parallel.h"
#include "base/json_codec.h"
#include "base/sanitize.h"
#include "cluster/software.h"

namespace tarvik::cli {
namespace json = base::json;
namespace {

// Enough probes in flight that a fleet of a few hundred nodes, most of them
// silent, is done in a few probe limits.
constexpr std::size_t kProbesAtOnce = 64;

constexpr auto kRowFields = std::to_array<json::Field<ReportRow>>({
    json::field<&ReportRow::name>("name"),
    json::field<&ReportRow::id>("id"),
    json::field<&ReportRow::host>("host"),
    json::field<&ReportRow::user>("user"),
    json::field<&ReportRow::active>("active"),
    json::field<&ReportRow::agent>("agent"),
    json::field<&ReportRow::agent_version>("agent_version"),
    json::field<&ReportRow::software>("software"),
    json::optional<&ReportRow::tags>("tags"),
    json::field<&ReportRow::updated_at>("updated_at"),
    json::optional<&ReportRow::reachable>("reachable"),
});

// Refers to the caller's rows without copying them, so it must not outlive them; encodeReportJSON
// uses it only as a temporary inside the encode call.
struct ReportDocument {
  const std::vector<ReportRow>& rows;
  base::Time generated_at;
};

void writeJson(base::JsonWriter& w, const ReportDocument& doc) {
  w.beginObject();
  w.key("clusters");
  w.beginArray();
  for (const auto& row : doc.rows) json::writeObject(w, row, kRowFields);
  w.endArray();
  json::writeMember(w, "generated_at", doc.generated_at.utc().rfc3339());
  w.endObject();
}

// What a spreadsheet may read as the start of a formula. A lone "-" (the
// summary of a node never probed) is text to every spreadsheet.
bool startsFormula(std::string_view text) {
  // The empty check must come first, because front() on an empty view is undefined. "-5" counts as
  // a formula, "-" does not.
  if (text.empty() || text == "-") return false;
  const char c = text.front();
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Cleaning comes before the formula check, so the check sees the character that really ends up
// first: an escape sequence in front of "=" would otherwise hide it.
std::string nodeCell(std::string_view text) { return csvCell(base::sanitizeNodeText(text)); }

}  // namespace

std::vector<ReportRow> buildReportRows(const cluster::ClusterList& list) {
  std::vector<ReportRow> rows;
  rows.reserve(list.clusters.size());
  for (const auto& c : list.clusters) {
    rows.push_back({.name = c.name,
                    .id = c.id,
                    .host = c.host,
                    .user = c.user,
                    .active = c.id == list.active_id,
                    .agent = c.agent.installed ? "installed" : "none",
                    .agent_version = c.agent.version,
                    .software = cluster::softwareSummary(c.software),
                    .tags = c.tags,
                    .updated_at = c.updated_at.utc().rfc3339(),
                    .reachable = {}});
  }
  return rows;
}

void probeReportRows(cluster::Service& service, const base::Context& ctx,
                     const std::vector<cluster::Cluster>& nodes, base::Duration limit,
                     std::vector<ReportRow>& rows) {
  // Indices are collected first, so only nodes with an agent take a probe slot. With agents on
  // nodes 0 and 2, `probed` is {0, 2} and k = 1 writes row 2; the other rows keep their empty
  // text.
  std::vector<std::size_t> probed;
  for (std::size_t i = 0; i < nodes.size() && i < rows.size(); ++i) {
    if (nodes[i].agent.installed) probed.push_back(i);
  }
  // Each call writes only its own row.
  base::forEachIndex(probed.size(), kProbesAtOnce, [&](std::size_t k) {
    const std::size_t i = probed[k];
    // The timeout starts inside the job, so time spent waiting for a free slot does not count
    // against the node's limit.
    auto call = base::Context::withTimeout(ctx, limit);
    const cluster::AgentPingResult r = service.probeAgent(call, nodes[i]);
    const bool up = r.error.empty() && r.reachable && r.status_code < 400;
    rows[i].reachable = up ? "up" : "down";
  });
}

base::Result<std::string> encodeReportJSON(const std::vector<ReportRow>& rows,
                                           base::Time generated_at) {
  auto text = json::encode(ReportDocument{rows, generated_at}, base::JsonStyle{.indent = "  "});
  if (!text) return base::fail(text.error());
  *text += '\n';
  return text;
}

std::string csvCell(std::string_view text) {
  // The guard goes in before quoting, so the apostrophe lands inside the quotes: =A1,B1 becomes
  // "'=A1,B1".
  std::string cell = startsFormula(text) ? "'" + std::string(text) : std::string(text);
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    // A quote inside a quoted cell is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string encodeReportCSV(const std::vector<ReportRow>& rows) {
  std::string out =
      "name,id,host,user,active,agent,agent_version,software,tags,updated_at,reachable\n";
  for (const auto& r : rows) {
    // Agent, updated_at and reachable skip nodeCell because this code sets them from fixed words
    // or a formatted time. Tags share one cell: two tags a and b contain a comma once joined and
    // come out as "a,b" in quotes.
    out +=
        fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", nodeCell(r.name), nodeCell(r.id),
                    nodeCell(r.host), nodeCell(r.user), r.active ? "true" : "false", r.agent,
                    nodeCell(r.agent_version), nodeCell(r.software),
                    nodeCell(fmt::format("{}", fmt::join(r.tags, ","))), r.updated_at, r.reachable);
  }
  return out;
}

}  // namespace tarvik::cli

// cluster change-history: the last entries of the change log.
#include "base/json_codec.h"
#include "base/sanitize.h"
#include "cli/app.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/table_writer.h"

namespace tarvik::cli {
namespace {

// The records, or null when there is no change log yet.
struct ChangeList {
  const std::optional<std::vector<cluster::ChangeRecord>>& records;
};

void writeJson(base::JsonWriter& w, const ChangeList& list) {
  if (!list.records) {
    w.null();
    return;
  }
  base::json::writeJson(w, *list.records);
}

}  // namespace

int App::runClusterChangeHistory(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster change-history", err);
  auto& tail = set.integer("tail", 100, "Last N entries");
  set.within("tail", 0);  // 0 keeps every entry
  if (!set.parse(words).ok()) return 2;
  auto records = service.ListChanges(tail);
  if (!records) return printFailure(err, "cluster change-history", records.error());
  // A change's details may hold a command line (a task added or removed).
  if (*records) {
    for (auto& r : **records) r.details = readable(r.details);
  }
  if (json) return writeJSONResult(out, err, "cluster change-history", ChangeList{*records});
  if (!*records || (*records)->empty()) {
    out << "(no history)\n";
    return 0;
  }
  // Targets and details hold whatever was typed or came from a node (a
  // command line, a VM name): cleaned, so no escape reaches the terminal
  // and no tab splits a cell.
  TableWriter table(TableWriter::Measure::kAsWritten);
  table.row({"TIME", "ACTION", "TARGET", "DETAILS"});
  for (const auto& r : **records) {
    table.row({r.at.utc().dateTime(), base::sanitizeNodeText(r.action),
               base::sanitizeNodeText(r.target), base::sanitizeNodeText(r.details)});
  }
  table.flush(out);
  return 0;
}

}  // namespace tarvik::cli

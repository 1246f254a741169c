// The runbook catalogue: two built-in runbooks that are part of the program
// and the user's custom runbooks in "runbooks/custom.json" of the data
// directory. Listing, lookup, adding and removing are Service operations
// (service.h); running the steps belongs to the command layer.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/time.h"

namespace tarvik::cluster {

struct RunbookStep {
  std::string title;
  std::string command;  // one command-language line; blank steps are skipped by runners
  std::string note;
  bool operator==(const RunbookStep&) const = default;
};

struct Runbook {
  std::string id;
  std::string name;
  std::string description;
  std::vector<RunbookStep> steps;
  bool built_in = false;
  // The channel whose line added it; blank for the terminal and in files
  // written before origins were kept. Its steps run with that channel's
  // refusals.
  std::string origin;
  base::Time created_at;  // zero for built-ins
  base::Time updated_at;
  bool operator==(const Runbook&) const = default;
};

[[nodiscard]] base::Status readJson(base::json::Value v, RunbookStep& out, std::string_view key);
void writeJson(base::JsonWriter& w, const RunbookStep& value);
[[nodiscard]] base::Status readJson(base::json::Value v, Runbook& out, std::string_view key);
void writeJson(base::JsonWriter& w, const Runbook& value);

// "vm-health-check" and "traffic-billing-audit", in that order; step
// commands are run as written ("<iface>" included).
[[nodiscard]] std::vector<Runbook> builtinRunbooks();

// The custom runbooks of `path`: ids and names trimmed, entries with either
// blank dropped, the built-in mark cleared. Missing or blank file: none.
[[nodiscard]] base::Result<std::vector<Runbook>> loadCustomRunbooks(const std::string& path);
// The whole list, replacing the file (directory 0700, file 0600).
[[nodiscard]] base::Status saveCustomRunbooks(const std::string& path,
                                              const std::vector<Runbook>& runbooks);

}  // namespace tarvik::cluster

// The VM state check: a node's VM listing ("virsh list --all" through the
// kvm tool) turned into a name-to-state map, counted by state and weighed
// against the node's VM alert policy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"
#include "cluster/model.h"

namespace tarvik::cluster {

// VM name to state in the listing's own words, joined by single spaces
// ("running", "shut off", "paused", ...).
using VMStateMap = std::map<std::string, std::string>;

// The result of one VM check. The three name lists and the warnings are
// sorted by bytes.
struct VMStateSummary {
  std::int64_t total = 0;
  std::int64_t running = 0;
  std::int64_t shut_off = 0;
  std::int64_t paused = 0;
  std::int64_t others = 0;
  StringList shut_off_names;
  StringList paused_names;
  StringList other_names;
  StringList warnings;
  Time sampled_at;
  bool operator==(const VMStateSummary&) const = default;
};
// Counts and the time always; the lists left out when empty.
[[nodiscard]] base::Status readJson(base::json::Value v, VMStateSummary& out, std::string_view key);
void writeJson(base::JsonWriter& w, const VMStateSummary& value);

// Parses a "virsh list --all" table: CRLF or LF lines, the heading (a line
// starting with "Id") and lines of fewer than three fields (the dashes) are
// skipped; the second field is the name, the rest the state. A later row
// with the same name wins. Never fails: no rows give an empty map.
[[nodiscard]] VMStateMap parseVirshListStates(std::string_view listing);

// "-" for no names; all names joined by ", " when limit <= 0 or limit is
// not below the count; else the first `limit` and " (+N more)".
[[nodiscard]] std::string joinNamesLimit(const StringList& names, std::int64_t limit);

// Counts `states` by state (trimmed, lower-cased) and, when the policy
// (already normalised) is enabled, adds its warnings. `sampled_at` is the
// caller's.
[[nodiscard]] VMStateSummary summarizeVMStates(const VMStateMap& states,
                                               const VMAlertPolicy& policy, Time sampled_at);

}  // namespace tarvik::cluster

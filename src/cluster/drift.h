// Drift detection: what a node runs now against what this build expects
// and against the baseline the operator recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"
#include "cluster/model.h"

namespace tarvik::cluster {

struct DriftIssue {
  std::string level;  // "warn" or "crit"
  std::string kind;   // the key of acknowledgements
  std::string message;
  bool operator==(const DriftIssue&) const = default;
};

struct DriftReport {
  std::string cluster;
  Time generated_at;
  std::vector<DriftIssue> issues;  // sorted by kind
  bool operator==(const DriftReport&) const = default;
};

[[nodiscard]] base::Status readJson(base::json::Value v, DriftIssue& out, std::string_view key);
[[nodiscard]] base::Status readJson(base::json::Value v, DriftReport& out, std::string_view key);
void writeJson(base::JsonWriter& w, const DriftIssue& value);
void writeJson(base::JsonWriter& w, const DriftReport& value);

// Whether `node`'s acknowledgements hold `kind` (trimmed, lower-cased) with
// an end strictly after `at`.
[[nodiscard]] bool IsDriftIssueAcked(const Cluster& node, std::string_view kind, Time at);

}  // namespace tarvik::cluster

namespace tarvik::cluster {

// What detection learnt of a node, for driftIssues.
struct DriftFacts {
  bool agent_installed = false;
  // The ping returned, got an answer and a status below 400.
  bool agent_answered = false;
  // The ping's error when the agent showed another certificate than the
  // pinned one, way out included; empty otherwise.
  std::string agent_pin_mismatch;
  std::string live_version;      // trimmed; the stored one when the ping had none
  std::string expected_version;  // what this build deploys
  bool version_known = false;    // the catalogue lists live_version
  bool version_latest = false;
  std::string latest_known;
  DriftBaseline baseline;        // normalised
  std::optional<std::string> probe_error;  // the software probe failed
  std::string stored_software;   // summaries, trimmed
  std::string live_software;
};

// The issues the facts raise, sorted by kind (the "not installed" issue
// alone when the agent is not installed).
[[nodiscard]] std::vector<DriftIssue> driftIssues(const DriftFacts& facts);

}  // namespace tarvik::cluster

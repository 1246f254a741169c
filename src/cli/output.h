// The shared printing helpers of every command: JSON output, the colour
// policy and its twelve roles, table-cell fitting, version shortening, the
// leading node selector and secret masking.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_codec.h"
#include "cluster/model.h"

namespace tarvik::cli {

// Writes `value` as JSON indented by two spaces, HTML characters escaped,
// and a line feed. Fails only on an encode error (nothing is written then).
template <class T>
base::Status writeJSON(std::ostream& out, const T& value) {
  auto text = base::json::encode(value, base::JsonStyle{.indent = "  "});
  if (!text) return base::fail(text.error());
  out << *text << '\n';
  return {};
}

// Prints "<prefix>: <message>" and a line feed on `err` and returns 1, the
// exit code of a command that failed. Both are cleaned by
// base::sanitizeNodeText in its one-line form: a stored path, host or name
// inside the message can never begin a line of its own.
int printFailure(std::ostream& err, std::string_view prefix, const base::Error& e);
// printFailure with the message in the multi-line form, for the failure of
// a remote command the operator ran, whose own output it carries.
int printRemoteFailure(std::ostream& err, std::string_view prefix, const base::Error& e);

// writeJSON whose encode error is printed as "<prefix>: <error>" on `err`;
// false then, so no command ends silent and successful.
template <class T>
[[nodiscard]] bool writeJSONOrReport(std::ostream& out, std::ostream& err, std::string_view prefix,
                                     const T& value) {
  auto st = writeJSON(out, value);
  if (!st) printFailure(err, prefix, st.error());
  return static_cast<bool>(st);
}

// The document `w` built by hand, and a line feed, on `out`; its writer's
// error (a non-finite number) is printed as "<prefix>: <error>" on `err`
// instead, and gives false.
[[nodiscard]] bool writeJSONTextOrReport(std::ostream& out, std::ostream& err,
                                         std::string_view prefix, const base::JsonWriter& w);

// writeJSONOrReport for a handler's result: `code` on success, 1 on an
// encode error.
template <class T>
int writeJSONResult(std::ostream& out, std::ostream& err, std::string_view prefix,
                    const T& value, int code = 0) {
  return writeJSONOrReport(out, err, prefix, value) ? code : 1;
}

// Colour is on unless NO_COLOR is set to a non-blank value or TERM is
// "dumb"; read at every call. Whether the output is a terminal does not
// matter.
[[nodiscard]] bool useANSIColor();

// `text` cleaned by base::sanitizeNodeText (so a registry or node value can
// be handed in as it is), between the SGR "ESC [ <params> m" and ESC "[0m"
// when colour is on and the cleaned text is not empty. The colour is the
// only escape out.
[[nodiscard]] std::string colorWrap(std::string_view params, std::string_view text);
// The SGR parameters of the colour roles below and of their reset: the
// only escape sequences the output gate lets out of the process.
[[nodiscard]] std::span<const std::string_view> ownSGRParams();
[[nodiscard]] std::string colorOK(std::string_view text);
[[nodiscard]] std::string colorWarn(std::string_view text);
[[nodiscard]] std::string colorCrit(std::string_view text);
[[nodiscard]] std::string colorDim(std::string_view text);
[[nodiscard]] std::string colorInfo(std::string_view text);
[[nodiscard]] std::string colorBlue(std::string_view text);
[[nodiscard]] std::string colorLabel(std::string_view text);
[[nodiscard]] std::string colorMuted(std::string_view text);
[[nodiscard]] std::string colorValue(std::string_view text);
[[nodiscard]] std::string colorAccent(std::string_view text);
[[nodiscard]] std::string colorHeader(std::string_view text);
[[nodiscard]] std::string colorMagenta(std::string_view text);
// "true" in the ok role, "false" in the crit role.
[[nodiscard]] std::string colorBool(bool value);

// "<name> (<id>)" of a stored record a command added or removed, both
// cleaned by base::sanitizeNodeText.
[[nodiscard]] std::string shownRecord(std::string_view name, std::string_view id);

// The text cleaned by base::sanitizeNodeText and trimmed, fitted to exactly
// `width` display columns: cut with "..." (or without dots below width 4),
// or padded with blanks.
[[nodiscard]] std::string fitCell(std::string_view text, int width);
// fitCell, then coloured by role name ("ok", "warn", ... "magenta").
[[nodiscard]] std::string colorizeCell(std::string_view text, int width, std::string_view role);

// Trimmed; "unknown" when empty; at most 12 bytes.
[[nodiscard]] std::string shortVersion(std::string_view version);
// shortVersion with a "v" in front ("v0.2.0", "vdev"), unless it already
// starts with one or is "unknown".
[[nodiscard]] std::string versionLabel(std::string_view version);

// A first word that is not blank and does not start with "-" is the node
// selector (trimmed); the rest is left for option parsing.
[[nodiscard]] std::pair<std::string, std::vector<std::string>> splitLeadingSelector(
    const std::vector<std::string>& words);

// "***" for any non-empty text.
[[nodiscard]] std::string maskSecret(std::string_view text);
// "***" for a non-empty text, "(empty)" otherwise.
[[nodiscard]] std::string printableSecret(std::string_view text);
// The field replaced by its maskSecret form.
inline void maskSecretField(std::string& field) { field = maskSecret(field); }
// A copy of a record (a bot's settings, a backup target, a node with its
// agent) with each secret field it declares (kSecretFields,
// cluster/model.h) masked.
template <class Record>
[[nodiscard]] Record withSecretsMasked(Record r) {
  if constexpr (std::is_same_v<Record, cluster::Cluster>) {
    cluster::forEachNodeSecret(r, maskSecretField);
  } else {
    cluster::forEachSecretField(r, maskSecretField);
  }
  return r;
}

// Splits at every comma, trims each piece and drops empty ones.
[[nodiscard]] std::vector<std::string> parseTagsCSV(std::string_view text);

[[nodiscard]] std::string emptyFallback(std::string_view value, std::string_view fallback);
[[nodiscard]] inline std::string ternary(bool cond, std::string_view a, std::string_view b) {
  return std::string(cond ? a : b);
}

// What records the history behind p95, traffic, graph, slo and capacity,
// for a report that has too little of it.
inline constexpr std::string_view kHistoryRecorders =
    "the dashboard (tarvik tui) and the bot worker (tarvik bot telegram run) record it while "
    "they run";

}  // namespace tarvik::cli

/*
 * Prints a command's failures and JSON, and builds the text that its output shows. The failure,
 * colour and cell helpers pass text through base::sanitizeNodeText before it is shown, while JSON
 * is written as the writer gives it. A role name becomes a colour code in roleCode, and colorWrap
 * puts that code round the cleaned text unless the environment turns colour off. The environment
 * is read on each call, so nothing is kept between calls.
 */
#include "cli/output.h"

#include "base/env.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "tui/measure.h"

namespace tarvik::cli {

int printFailure(std::ostream& err, std::string_view prefix, const base::Error& e) {
  // Both may carry registry text or a node's reply.
  const std::string message = base::sanitizeNodeText(e.message());
  // The separator is part of the comparison, so prefix "import" matches "import: bad file" but not
  // "important file".
  const std::string head = base::sanitizeNodeText(prefix) + ": ";
  // An error that already begins with the command's word (the service's
  // "import: ...") is not prefixed with it twice.
  if (!message.starts_with(head)) err << head;
  err << message << "\n";
  return 1;
}

// Unlike printFailure, this keeps the prefix even when the message repeats it, and cleans the
// message in multi-line mode.
int printRemoteFailure(std::ostream& err, std::string_view prefix, const base::Error& e) {
  err << base::sanitizeNodeText(prefix) << ": "
      << base::sanitizeNodeText(e.message(), {.multi_line = true}) << "\n";
  return 1;
}

bool writeJSONTextOrReport(std::ostream& out, std::ostream& err, std::string_view prefix,
                           const base::JsonWriter& w) {
  // Checked before any output, so a failed document leaves `out` untouched. The exit code of
  // printFailure is dropped here; the caller acts on false.
  if (w.error()) {
    printFailure(err, prefix, *w.error());
    return false;
  }
  out << w.text() << "\n";
  return true;
}

// Any non-blank NO_COLOR turns colour off, even "0". An unset TERM leaves it on.
bool useANSIColor() {
  if (!base::trimSpace(base::env::get("NO_COLOR")).empty()) return false;
  if (base::toLower(base::trimSpace(base::env::get("TERM"))) == "dumb") return false;
  return true;
}

std::string colorWrap(std::string_view params, std::string_view text) {
  // Cleaning comes before the escapes are added, so it acts on the caller's text and not on our
  // own sequences. `params` goes out as given and must be one of our codes.
  std::string clean = base::sanitizeNodeText(text);
  if (clean.empty() || !useANSIColor()) return clean;
  std::string out = "\x1b[";
  out += params;
  out += 'm';
  out += clean;
  out += "\x1b[0m";
  return out;
}

namespace {

struct Role {
  std::string_view name;
  std::string_view code;
};

// Each code is repeated in kOwnSGR, which ownSGRParams() hands out, so a change here must be made
// there too.
constexpr Role kRoles[] = {
    {"ok", "1;92"},    {"warn", "1;93"},  {"crit", "1;91"},  {"dim", "2"},
    {"info", "36"},    {"blue", "94"},    {"label", "1;36"}, {"muted", "90"},
    {"value", "1;97"}, {"accent", "1;95"}, {"header", "1;96"}, {"magenta", "95"},
};

// The reset that ends every role, then the roles' own parameters.
constexpr std::string_view kOwnSGR[] = {"0",    "1;92", "1;93", "1;91", "2",    "36",   "94",
                                        "1;36", "90",   "1;97", "1;95", "1;96", "95"};

// An unknown name gives an empty view, which colorizeCell takes as "leave uncoloured".
std::string_view roleCode(std::string_view name) {
  for (const auto& r : kRoles) {
    if (r.name == name) return r.code;
  }
  return {};
}

}  // namespace

std::span<const std::string_view> ownSGRParams() { return kOwnSGR; }

std::string colorOK(std::string_view t) { return colorWrap(roleCode("ok"), t); }
std::string colorWarn(std::string_view t) { return colorWrap(roleCode("warn"), t); }
std::string colorCrit(std::string_view t) { return colorWrap(roleCode("crit"), t); }
std::string colorDim(std::string_view t) { return colorWrap(roleCode("dim"), t); }
std::string colorInfo(std::string_view t) { return colorWrap(roleCode("info"), t); }
std::string colorBlue(std::string_view t) { return colorWrap(roleCode("blue"), t); }
std::string colorLabel(std::string_view t) { return colorWrap(roleCode("label"), t); }
std::string colorMuted(std::string_view t) { return colorWrap(roleCode("muted"), t); }
std::string colorValue(std::string_view t) { return colorWrap(roleCode("value"), t); }
std::string colorAccent(std::string_view t) { return colorWrap(roleCode("accent"), t); }
std::string colorHeader(std::string_view t) { return colorWrap(roleCode("header"), t); }
std::string colorMagenta(std::string_view t) { return colorWrap(roleCode("magenta"), t); }
std::string colorBool(bool value) { return value ? colorOK("true") : colorCrit("false"); }

std::string shownRecord(std::string_view name, std::string_view id) {
  return base::sanitizeNodeText(name) + " (" + base::sanitizeNodeText(id) + ")";
}

// Widths are screen columns, not bytes. With width 10, a text of 14 columns keeps 7 and gains
// "..."; at width 3 or less there is no room for dots and the text is just cut.
std::string fitCell(std::string_view text, int width) {
  if (width <= 0) return "";
  const std::string clean = base::sanitizeNodeText(text);
  std::string_view t = base::trimSpace(clean);
  const int cols = tui::visibleLen(t);
  if (cols <= width)
    return std::string(t) + std::string(static_cast<std::size_t>(width - cols), ' ');
  std::string out;
  const int keep = width > 3 ? width - 3 : width;
  // A wide character that does not fit is given as a blank, so the cell
  // stays exactly `width` columns.
  tui::appendCut(out, t, keep);
  if (width > 3) out += "...";
  return out;
}

std::string colorizeCell(std::string_view text, int width, std::string_view role) {
  // Fitted before colouring, so the escapes do not count towards the width.
  std::string fitted = fitCell(text, width);
  std::string_view code = roleCode(role);
  if (code.empty()) return fitted;
  return colorWrap(code, fitted);
}

std::string shortVersion(std::string_view version) {
  std::string_view v = base::trimSpace(version);
  if (v.empty()) return "unknown";
  return std::string(v.substr(0, 12));
}

std::string versionLabel(std::string_view version) {
  std::string v = shortVersion(version);
  // The original text is tested for blank because shortVersion has already turned it into
  // "unknown", which would become "vunknown".
  if (base::trimSpace(version).empty() || v.starts_with('v')) return v;
  return "v" + v;
}

// OptionSet::parse stops at the first plain word, so a selector ahead of the options has to be
// taken off first. {"web", "--tail", "5"} gives "web" and {"--tail", "5"}; a blank or dashed first
// word stays in the list.
std::pair<std::string, std::vector<std::string>> splitLeadingSelector(
    const std::vector<std::string>& words) {
  if (!words.empty()) {
    std::string_view first = base::trimSpace(words.front());
    if (!first.empty() && first.front() != '-') {
      return {std::string(first), std::vector<std::string>(words.begin() + 1, words.end())};
    }
  }
  return {"", words};
}

// The mask has a fixed length, so it does not show how long the secret is.
std::string maskSecret(std::string_view text) { return text.empty() ? "" : "***"; }

std::string printableSecret(std::string_view text) { return text.empty() ? "(empty)" : "***"; }

std::vector<std::string> parseTagsCSV(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = base::trimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever. "a, ,b," gives "a" and "b".
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Blank counts as empty, but a value that is kept is returned untrimmed.
std::string emptyFallback(std::string_view value, std::string_view fallback) {
  return std::string(base::trimSpace(value).empty() ? fallback : value);
}

}  // namespace tarvik::cli

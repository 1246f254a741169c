// Editing a JSON template for `cluster runbook add --edit` and `cluster
// schedule add --edit`: in the user's editor on the terminal, or, inside
// the monitor's console, saved to a file the user edits elsewhere.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value_range.h"
#include "cluster/runbook.h"
#include "cluster/scheduler.h"

namespace tarvik::cli {

// True while lines run inside the monitor's console: the process-wide flag,
// or TARVIK_EMBEDDED_CONSOLE trimmed to "1".
[[nodiscard]] bool isEmbeddedConsoleMode();

// The text in single quotes, each single quote written as '\''; "''" for
// an empty text.
[[nodiscard]] std::string shellQuoteArg(std::string_view text);

// A new file (mode 0600, never an existing one) in $TMPDIR (else /tmp)
// named by `pattern`, whose one "*" becomes a unique part, holding
// `content` ("{}\n" when empty). Returns its path; the file stays for the
// user. Nothing is left behind on failure.
[[nodiscard]] base::Result<std::string> writeTemplateFile(std::string_view pattern,
                                                          std::string_view content);

// Writes the template like writeTemplateFile, opens it in $VISUAL, else
// $EDITOR, else "vi" (the value is one program name, run through `sh -lc`
// with the process's own terminal) and returns the edited text. The file is
// removed on every way out. Errors: "editor needs a terminal" when standard
// input is no terminal, the error of `ctx` when it ended while the editor
// ran, "open editor %q: %w" when the editor cannot start or fails,
// "template is empty" for a blank result.
[[nodiscard]] base::Result<std::string> openEditorTemplate(const base::Context& ctx,
                                                           std::string_view pattern,
                                                           std::string_view content);

// A runbook document: one JSON object of the stored form; id, name,
// description and every step's texts trimmed; steps without a title
// dropped. The decoder's message on a syntax or type error.
[[nodiscard]] base::Result<cluster::Runbook> parseRunbookJSON(std::string_view document);

// Inside the monitor's console: saves the template with writeTemplateFile
// and prints "Template saved: %s", "Edit it in external terminal and run:"
// and "tarvik cluster <family> add --from <quoted path>"; 0, or 1 after
// "<prefix>: %v".
int saveTemplateForConsole(std::ostream& out, std::ostream& err, std::string_view pattern,
                           std::string_view text, std::string_view family, std::string_view prefix);

// The retry jitter a task takes, up to a day: seconds past that would no
// longer fit the nanosecond durations the scheduler adds them to.
inline constexpr base::ValueRange kJitterSecRange{0, 24 * 60 * 60};

// A task document: one JSON object of the stored form; name, cluster,
// command, every and backoff trimmed, mode trimmed and lower-cased, a
// missing `retry_max` 3, a missing `enabled` read as false. A jitter
// outside kJitterSecRange or a retry maximum outside cluster::kRetryMaxRange
// is refused ("retry_max must be 1 or more, got 0"), not replaced.
[[nodiscard]] base::Result<cluster::ScheduledTask> parseScheduleJSON(std::string_view document);

}  // namespace tarvik::cli

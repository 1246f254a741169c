// The console's line editor: one line with a cursor in code points, the
// history of entered lines with up/down recall, word moves and kills, Tab
// completion of command words, sub-words and node names, the keys that
// scroll the output window and the keys that close or resize the console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

inline constexpr std::size_t kMaxTermHistory = 200;

// Every key while the console is open. Closing, privacy, clearing and
// scrolling keys act at any time; editing keys only while no run is in
// flight. While a shell escape runs, esc ends it instead of closing.
[[nodiscard]] Cmds handleTerminalKey(MonitorModel& m, const tui::Key& key);

void insertConsoleText(MonitorModel& m, std::string_view text);
// -1: to the start of this or the previous word; +1: past the next word.
void moveConsoleWord(MonitorModel& m, int direction);
// Removes the word (and the gap after it) before the cursor.
void deleteConsoleWord(MonitorModel& m);
// Records a line (trimmed; empty lines and repeats of the newest skipped),
// keeps the newest 200 and ends browsing.
void pushConsoleHistory(MonitorModel& m, std::string_view line);
void consoleAutocomplete(MonitorModel& m);

// The candidates for the word being typed after `words`, filtered by the
// lower-cased `prefix`, sorted and distinct.
[[nodiscard]] std::vector<std::string> consoleCandidates(const MonitorModel& m,
                                                         const std::vector<std::string>& words,
                                                         std::string_view prefix);
// The registry's node names, sorted and distinct; none when it cannot be read.
[[nodiscard]] std::vector<std::string> clusterNameCandidates(const MonitorModel& m);
// Whether a node name follows the word ("use", "ping", "rm", ...).
[[nodiscard]] bool wantsClusterName(std::string_view word);
// The line coloured by word kind (console word, command, option, quoted
// text); control characters in caret form.
[[nodiscard]] std::string highlightConsoleInput(std::string_view line);

}  // namespace tarvik::monitor

// Measuring and cutting text that carries terminal escape sequences.
// Widths are display columns of grapheme clusters as base::clusterAt counts
// them (the measure tables use too); controls count 0, and CSI and OSC
// sequences nothing. Every line the dashboard draws is measured here. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/width.h"

namespace tarvik::tui {

// Columns that one code point takes on a terminal (the tool's one measure).
using base::runeWidth;

// One piece of styled text: an escape sequence (width 0) or one grapheme
// cluster (a control is a cluster of its own).
struct Segment {
  std::string_view bytes;
  int width = 0;
  bool escape = false;
};

// Walks styled text piece by piece. A CSI or OSC sequence is one escape
// segment; an OSC left open runs to the end of the text; any other ESC is a
// one-byte escape segment. Invalid UTF-8 bytes are one column each.
class SegmentReader {
 public:
  explicit SegmentReader(std::string_view text) : text_(text) {}
  [[nodiscard]] bool done() const { return at_ >= text_.size(); }
  [[nodiscard]] Segment next();
  [[nodiscard]] std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Columns of the text (all lines together; callers measure one line).
[[nodiscard]] int visibleLen(std::string_view text);

// At most n columns: a longer text keeps its escape sequences up to the cut,
// shows n - 1 columns, then a reset (ESC "[0m") and "…". A wide character
// that does not fit becomes a space. Empty for n below 1.
[[nodiscard]] std::string truncateVisible(std::string_view text, int n);

// A text wider than n columns becomes its first n - 3 columns and "..."
// (n > 3) or its first n columns (n <= 3); a wide character that does not
// fit becomes a space, and neither a character nor an escape sequence is
// ever split. Unchanged when it fits; empty for n below 1.
[[nodiscard]] std::string truncate(std::string_view text, int n);

// Every "\n"-separated line through truncate; empty for n below 1.
[[nodiscard]] std::string truncateMultiline(std::string_view text, int n);

// Appends the text cut to at most n columns (no ellipsis; escape sequences
// before the cut are kept, a wide character that does not fit becomes a
// space) and returns the columns appended.
int appendCut(std::string& out, std::string_view text, int n);

// Whether the text holds a tab or a carriage return (which a style makes
// into spaces or drops before measuring).
[[nodiscard]] bool hasTabOrReturn(std::string_view text);

// The columns of each of `lines` into `widths`, and the most of them.
int measureEach(const std::vector<std::string_view>& lines, std::vector<int>& widths);

// A block whose lines a style leaves as they are, but for padding and its
// colour, so that measuring each once is enough: no tab or carriage return
// (made into spaces first) and no OSC (which would take the padding after
// it into its own bytes).
[[nodiscard]] bool measuredOnce(std::string_view block);

// Width of the widest line and number of lines ("" is one empty line).
[[nodiscard]] int blockWidth(std::string_view block);
[[nodiscard]] int blockHeight(std::string_view block);

}  // namespace tarvik::tui

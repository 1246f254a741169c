// The system's aligned text tables. The layout is that of Go's
// text/tabwriter with minimum cell width 0, padding 2, spaces as padding and
// no flags, which the system's documented tables come from:
//
//   TableWriter table;
//   table.row({"NAME", "STATE"});
//   table.row({"eu-1", "ok"});
//   table.flush(out);  // "NAME  STATE\neu-1  ok\n"
//
// - A cell is padded to its column's width plus two spaces; the last cell of
//   a row is never padded and takes no part in any column, so rows carry no
//   trailing blanks.
// - A column is aligned over each run of consecutive rows that have a cell
//   there which is not their last one; a row without such a cell ends the
//   run, and the rows after it are aligned afresh.
// - Widths count the display columns of a cell by grapheme cluster, as
//   base::clusterAt counts them for every line the tool draws (a wide
//   character two, a combining mark none, an emoji sequence joined by ZWJ
//   or given a skin tone and a flag two; a control or an invalid byte one): ANSI escape
//   sequences (CSI "ESC [ ... final byte" and OSC "ESC ] ... BEL or ESC \")
//   are left out, so coloured and wide cells line up with plain ones on
//   screen. Measure::kAsWritten counts code points, escapes included, as
//   tabwriter does.
// - Text given through write() follows tabwriter's input rules: "\t" or "\v"
//   ends a cell, "\n" ends a row, "\f" ends a row and every column run, and
//   text between two 0xFF bytes is taken literally, its width not counting
//   the two 0xFF bytes (which are written out).
// Nothing is written before flush() or render(). Not thread-safe.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

class TableWriter {
 public:
  enum class Measure { kAsWritten, kVisible };

  explicit TableWriter(Measure measure = Measure::kVisible) : measure_(measure) {}

  // One row of cells; the same as write() of the cells joined by "\t" with
  // a "\n" after them, each cell first cleaned by base::sanitizeNodeText's
  // one-line form with its SGR colours kept, so no text in a cell can end
  // the cell or the row, or drive the terminal.
  void row(const std::vector<std::string>& cells);
  // Raw tab-separated text, e.g. fmt::format("{}\t{}\n", a, b).
  void write(std::string_view text) { text_ += text; }

  // The aligned text of everything given so far; text after the last "\n"
  // comes out as a last, unterminated row.
  std::string render() const;
  // Writes render() to `out` and starts an empty table.
  void flush(std::ostream& out);

  bool empty() const { return text_.empty(); }

 private:
  Measure measure_;
  std::string text_;
};

// The display columns of `text`, leaving out ANSI CSI and OSC escape
// sequences (the measure of Measure::kVisible).
[[nodiscard]] std::size_t visibleWidth(std::string_view text);

}  // namespace tarvik::cli

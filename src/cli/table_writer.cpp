#include "cli/table_writer.h"

#include <algorithm>

#include "base/sanitize.h"
#include "base/text.h"
#include "base/width.h"

namespace tarvik::cli {
namespace {

constexpr int kPadding = 2;
constexpr char kEscape = '\xff';

struct Cell {
  std::string text;
  // Signed as in tabwriter: an unclosed 0xFF escape still takes 2 off.
  long width = 0;
};

struct Line {
  std::vector<Cell> cells;
  bool terminated = false;  // ended by "\n" or "\f" (else the unfinished last row)
};

// The rows between two "\f" (or the ends of the text): tabwriter flushes at
// each "\f", so no column run crosses one.
using Group = std::vector<Line>;

class Layout {
 public:
  explicit Layout(const Group& lines) : lines_(lines) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // tabwriter's recursive layout: the widths of the columns to the left are
  // on widths_; each run of lines that have a non-last cell in the next
  // column gets that column's width and is laid out further right.
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t at = line0; at < line1; ++at) {
      if (!hasColumn(at, column)) continue;
      writeLines(line0, at);
      line0 = at;
      long width = 0;
      for (; at < line1 && hasColumn(at, column); ++at)
        width = std::max(width, lines_[at].cells[column].width + kPadding);
      widths_.push_back(width);
      format(line0, at);
      widths_.pop_back();
      line0 = at;  // the loop's step skips line `at`, which has no such cell
    }
    writeLines(line0, line1);
  }

  bool hasColumn(std::size_t line, std::size_t column) const {
    return column + 1 < lines_[line].cells.size();
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i].cells;
      for (std::size_t j = 0; j < cells.size(); ++j) {
        out_ += cells[j].text;
        if (j < widths_.size()) {
          long pad = widths_[j] - cells[j].width;
          if (pad > 0) out_.append(static_cast<std::size_t>(pad), ' ');
        }
      }
      if (lines_[i].terminated) out_ += '\n';
    }
  }

  const Group& lines_;
  std::vector<long> widths_;
  std::string out_;
};

std::size_t measure(std::string_view text, TableWriter::Measure how) {
  return how == TableWriter::Measure::kVisible ? visibleWidth(text) : base::runeCount(text);
}

class Splitter {
 public:
  explicit Splitter(TableWriter::Measure how) : how_(how) { groups_.emplace_back(1); }

  std::vector<Group> split(std::string_view text) {
    for (char c : text) take(c);
    if (!cell_.text.empty()) endCell();
    return std::move(groups_);
  }

 private:
  void take(char c) {
    if (c == kEscape) {
      escaped_ = !escaped_;
      if (escaped_) ++escapes_;
      cell_.text += c;
    } else if (escaped_) {
      cell_.text += c;
    } else if (c == '\t' || c == '\v') {
      endCell();
    } else if (c == '\n' || c == '\f') {
      endCell();
      groups_.back().back().terminated = true;
      if (c == '\f') groups_.emplace_back();
      groups_.back().emplace_back();
    } else {
      cell_.text += c;
    }
  }

  void endCell() {
    cell_.width = static_cast<long>(measure(cell_.text, how_)) - 2 * escapes_;
    groups_.back().back().cells.push_back(std::move(cell_));
    cell_ = {};
    escapes_ = 0;
    escaped_ = false;
  }

  TableWriter::Measure how_;
  std::vector<Group> groups_;
  Cell cell_;
  long escapes_ = 0;
  bool escaped_ = false;
};

// Length of the escape sequence at the start of `text` (which starts with
// ESC), or 0 when it is not a CSI or OSC sequence. An unfinished sequence
// runs to the end of the text.
std::size_t escapeLength(std::string_view text) {
  if (text.size() < 2) return 0;
  if (text[1] == '[') {
    for (std::size_t i = 2; i < text.size(); ++i)
      if (text[i] >= 0x40 && text[i] <= 0x7e) return i + 1;
    return text.size();
  }
  if (text[1] == ']') {
    for (std::size_t i = 2; i < text.size(); ++i) {
      if (text[i] == '\a') return i + 1;
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return text.size();
  }
  return 0;
}

}  // namespace

std::size_t visibleWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    std::size_t size = 0;
    if (text[0] == '\x1b') size = escapeLength(text);
    if (size == 0) {
      // A control, which the terminal may not draw, counts one, as
      // written; anything else counts its grapheme cluster's columns, as
      // the dashboard's frame counts them.
      const auto c = static_cast<unsigned char>(text[0]);
      if (c < 0x20 || c == 0x7f) {
        size = 1;
        ++width;
      } else {
        const base::Cluster cluster = base::clusterAt(text);
        size = cluster.size;
        width += static_cast<std::size_t>(cluster.width);
      }
    }
    text.remove_prefix(size);
  }
  return width;
}

void TableWriter::row(const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) text_ += '\t';
    // A cell is one line of one cell, whatever text it was given.
    text_ += base::sanitizeNodeText(cells[i], {.keep_sgr = true});
  }
  text_ += '\n';
}

std::string TableWriter::render() const {
  std::string out;
  for (const Group& group : Splitter(measure_).split(text_)) out += Layout(group).run();
  return out;
}

void TableWriter::flush(std::ostream& out) {
  out << render();
  text_.clear();
}

}  // namespace tarvik::cli

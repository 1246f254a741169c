#include "tui/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/output_gate.h"
#include "base/text.h"
#include "tui/measure.h"

namespace tarvik::tui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

bool isAsciiPlain(std::string_view line) {
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

bool isSgr(std::string_view seq) {
  if (seq.size() < 3 || !seq.starts_with("\x1b[") || seq.back() != 'm') return false;
  for (char c : seq.substr(2, seq.size() - 3)) {
    if (!(c >= '0' && c <= '9') && c != ';' && c != ':') return false;
  }
  return true;
}

int number(std::string_view p) {
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || n > 1000) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The sequence without its colours: an SGR keeps its other attributes, and
// a background colour turns into reverse video; an SGR of colours alone
// is dropped. Any other sequence is kept as it is.
std::string withoutColour(std::string_view seq) {
  if (!isSgr(seq) || seq.size() == 3) return std::string(seq);
  std::vector<std::string_view> parts;
  for (std::string_view rest = seq.substr(2, seq.size() - 3);;) {
    const std::size_t semi = rest.find(';');
    parts.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  std::string params;
  bool reverse = false;
  auto keep = [&](std::string_view p) {
    if (!params.empty()) params.push_back(';');
    params.append(p);
  };
  auto setOff = [&] {
    if (!reverse) keep("7");
    reverse = true;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int n = number(parts[i]);
    if (n == 38 || n == 48 || n == 58) {
      // 38;5;<index> and 38;2;<r>;<g>;<b> take their arguments along; the
      // colon forms hold them in the one part.
      if (parts[i].find(':') == std::string_view::npos && i + 1 < parts.size()) {
        const int kind = number(parts[i + 1]);
        i = std::min(parts.size() - 1, i + (kind == 5 ? 2 : kind == 2 ? 4 : 1));
      }
      if (n == 48) setOff();
    } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
      setOff();
    } else if (!((n >= 30 && n <= 39) || (n >= 90 && n <= 97) || n == 49 || n == 59)) {
      keep(parts[i]);
    }
  }
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

// One cell of a fitted line: the cluster that starts at column `col`, with
// the marks that join it, drawn in `state` (the SGR sequences since the
// line's reset, which the line starts with).
struct Cell {
  int col = 0;
  int width = 0;
  std::string_view glyph;  // into the fitted line
  std::size_t state = 0;  // into Cells::states
};

struct Cells {
  std::vector<std::string> states{std::string()};
  std::vector<Cell> cells;
};

// The cells of a fitted line; false when it holds a sequence other than
// SGR (its effect on later cells is not known here) or a mark before any
// cell, so that it can only be written whole.
bool splitCells(std::string_view fitted, Cells& out) {
  int col = 0;
  for (SegmentReader r(fitted); !r.done();) {
    const Segment s = r.next();
    if (s.escape) {
      if (!isSgr(s.bytes)) return false;
      std::string next = s.bytes == kReset || s.bytes == "\x1b[m"
                             ? std::string()
                             : out.states.back() + std::string(s.bytes);
      if (next != out.states.back()) out.states.push_back(std::move(next));
      continue;
    }
    if (s.width == 0) {
      if (out.cells.empty() || out.cells.back().state != out.states.size() - 1) return false;
      std::string_view& glyph = out.cells.back().glyph;
      // A mark joins its cell only right after it.
      if (glyph.data() + glyph.size() != s.bytes.data()) return false;
      glyph = std::string_view(glyph.data(), glyph.size() + s.bytes.size());
      continue;
    }
    out.cells.push_back({col, s.width, s.bytes, out.states.size() - 1});
    col += s.width;
  }
  return true;
}

// Unchanged cells between two changed ones that are written over rather
// than skipped with a cursor move of their own.
constexpr int kKeepGap = 4;

// The bytes that turn row `row` (from 1) from `was` into `now`, both fitted:
// only the runs of words that changed, each placed by a cursor move, when
// that takes at most half the bytes of the whole line; else the whole line.
void appendLine(std::string& out, int row, std::string_view was, std::string_view now) {
  std::string whole = fmt::format("\x1b[{};1H", row);
  whole.append(now);
  Cells a;
  Cells b;
  if (was.empty() || !splitCells(was, a) || !splitCells(now, b)) {
    out.append(whole);
    return;
  }
  // Which of the new cells are on screen already: the same cluster at the
  // same column in the same state.
  std::vector<bool> changed(b.cells.size(), true);
  std::size_t i = 0;
  for (std::size_t j = 0; j < b.cells.size(); ++j) {
    const Cell& c = b.cells[j];
    while (i < a.cells.size() && a.cells[i].col < c.col) ++i;
    if (i < a.cells.size() && a.cells[i].col == c.col && a.cells[i].width == c.width &&
        a.cells[i].glyph == c.glyph && a.states[a.cells[i].state] == b.states[c.state]) {
      changed[j] = false;
    }
  }
  // A changed cell takes its word along (the cells up to the blanks on
  // either side), so that what is written reads as whole words.
  auto blank = [&](std::size_t j) { return b.cells[j].glyph == " "; };
  for (std::size_t j = 0; j < b.cells.size(); ++j) {
    if (!changed[j] || blank(j)) continue;
    for (std::size_t k = j; k > 0 && !blank(k - 1); --k) changed[k - 1] = true;
    for (; j + 1 < b.cells.size() && !blank(j + 1); ++j) changed[j + 1] = true;
  }
  std::string runs;
  for (std::size_t j = 0; j < b.cells.size();) {
    if (!changed[j]) {
      ++j;
      continue;
    }
    // A run ends at the first changed cell followed by more than kKeepGap
    // columns of unchanged ones (or the end).
    std::size_t end = j + 1;
    for (std::size_t k = end; k < b.cells.size(); ++k) {
      if (b.cells[k].col - b.cells[end - 1].col - b.cells[end - 1].width > kKeepGap) break;
      if (changed[k]) end = k + 1;
    }
    runs.append(fmt::format("\x1b[{};{}H", row, b.cells[j].col + 1));
    runs.append(kReset);
    std::string_view state;
    for (std::size_t k = j; k < end; ++k) {
      const std::string& next = b.states[b.cells[k].state];
      if (next != state) {
        if (next.starts_with(state)) {
          runs.append(next.substr(state.size()));
        } else {
          runs.append(kReset);
          runs.append(next);
        }
        state = next;
      }
      runs.append(b.cells[k].glyph);
    }
    if (!state.empty()) runs.append(kReset);
    j = end;
  }
  out.append(runs.size() * 2 <= whole.size() ? runs : whole);
}

}  // namespace

void Renderer::resize(int width, int height) {
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  invalidate();
}

void Renderer::invalidate() {
  clear_ = true;
  lines_.clear();
  raw_.clear();
  view_.clear();
}

std::string Renderer::fitLine(std::string_view line, int width, bool colour) {
  std::string out;
  out.reserve(line.size() + 8);
  out.append(kReset);
  if (isAsciiPlain(line)) {
    const std::size_t n = line.size() < static_cast<std::size_t>(width)
                              ? line.size()
                              : static_cast<std::size_t>(width);
    out.append(line.substr(0, n));
    out.append(static_cast<std::size_t>(width) - n, ' ');
    return out;
  }
  int cols = 0;
  for (SegmentReader r(line); !r.done();) {
    Segment s = r.next();
    if (s.escape) {
      // Only complete CSI and OSC sequences reach the terminal; and past the
      // last column nothing but attributes can matter.
      if (s.bytes.size() > 1 && cols < width) {
        if (colour) {
          out.append(s.bytes);
        } else {
          out.append(withoutColour(s.bytes));
        }
      }
      continue;
    }
    if (s.bytes == "\t") s = {" ", 1, false};
    // The controls the output gate drops are drawn by no cell, whatever
    // text they came in: a bidirectional override would turn the rest of
    // the line (and of the terminal's line) around.
    // (Printable ASCII never is.)
    const auto lead = static_cast<unsigned char>(s.bytes[0]);
    std::size_t size = 0;
    if ((s.bytes.size() > 1 || lead < 0x20 || lead >= 0x7F) &&
        base::outputGateDrops(base::decodeRune(s.bytes, size)))
      continue;
    if (s.width == 0) {
      out.append(s.bytes);  // combining marks, joiners
      continue;
    }
    if (cols + s.width > width) {
      if (cols < width) {
        out.push_back(' ');
        ++cols;
      }
      break;
    }
    out.append(s.bytes);
    cols += s.width;
  }
  out.append(kReset);
  out.append(static_cast<std::size_t>(width - cols), ' ');
  return out;
}

std::string Renderer::frame(std::string_view view) {
  // Most messages change nothing on screen; the same frame again needs no
  // line fitted.
  if (!clear_ && view == view_) return {};
  std::vector<std::string> next(static_cast<std::size_t>(height_));
  std::vector<std::string> raw(static_cast<std::size_t>(height_));
  std::vector<bool> same(static_cast<std::size_t>(height_), false);
  std::size_t at = 0;
  for (int row = 0; row < height_; ++row) {
    const auto r = static_cast<std::size_t>(row);
    std::string_view line;
    if (at <= view.size()) {
      std::size_t nl = view.find('\n', at);
      line = view.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? view.size() + 1 : nl + 1;
    }
    // A line as it was last time is fitted as it was, and is on screen.
    if (!clear_ && r < raw_.size() && raw_[r] == line) {
      raw[r] = std::move(raw_[r]);
      next[r] = std::move(lines_[r]);
      same[r] = true;
    } else {
      raw[r].assign(line);
      next[r] = fitLine(line, width_, colour_);
    }
  }
  std::string out;
  if (clear_) out.append("\x1b[0m\x1b[H\x1b[2J");
  for (int row = 0; row < height_; ++row) {
    const auto r = static_cast<std::size_t>(row);
    if (clear_ || r >= lines_.size()) {
      out.append(fmt::format("\x1b[{};1H", row + 1));
      out.append(next[r]);
    } else if (!same[r] && lines_[r] != next[r]) {
      appendLine(out, row + 1, lines_[r], next[r]);
    }
  }
  clear_ = false;
  lines_ = std::move(next);
  raw_ = std::move(raw);
  view_.assign(view);
  return out;
}

}  // namespace tarvik::tui

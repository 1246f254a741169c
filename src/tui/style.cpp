/*
 * Turns text into a styled rectangular block and joins blocks side by side or on top of each
 * other. The setters return changed copies, and those that touch an attribute or the border
 * rebuild the escape sequences that drawing later reads. Rendering replaces tabs, splits the text
 * into lines and measures them; lines wider than the inner width go through the wrapper, and the
 * result is drawn row by row with padding and border. Widths are counted in visible columns, so
 * escape sequences take none. Most of the work passes string views around, so the text behind them
 * must outlive each step.
 */
#include "tui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "tui/measure.h"

namespace tarvik::tui {
namespace {

constexpr std::string_view kStyleReset = "\x1b[0m";

// Yields -1 for a character that is no hex digit, which parseColor tests before it combines two
// digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }
// The size test comes first so that seq[1] exists; the shortest match is the bare reset of three
// bytes.
bool isStyleSgr(std::string_view seq) {
  return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm';
}

void appendSpaces(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

// Just the one-byte space is a place to wrap; any other character, a no-break space included,
// counts as part of a word.
bool isBlank(const Segment& s) { return !s.escape && s.bytes == " "; }

// Word wrapping of one line at `limit` columns that keeps escape sequences
// with the words they precede, breaks words longer than a line, and carries
// open SGR attributes over to the next line. An escape that stands alone
// between blanks (a reset after colour-padded text) stays among them: the
// blanks and it form one gap, laid out as the blanks alone would be.
class Wrapper {
 public:
  Wrapper(int limit, std::vector<std::string>& out) : limit_(limit), out_(out) {}

  // Takes one line without line feeds and is meant for a single call per object, since the last
  // line is moved out at the end. Even empty text yields one line.
  void feed(std::string_view text) {
    for (SegmentReader r(text); !r.done();) {
      Segment s = r.next();
      if (isBlank(s)) {
        commitWord();
        gap_.push_back(s);
        ++spaces_;
        continue;
      }
      word_.push_back(s);
      word_width_ += s.width;
    }
    commitWord();
    // Trailing blanks stay only if all of them fit; otherwise they are dropped together, while
    // escapes among them, such as a closing reset, are still written.
    placeGap(width_ + spaces_ <= limit_);
    out_.push_back(std::move(line_));
  }

 private:
  void commitWord() {
    if (word_.empty()) return;
    // A word without width holds just escapes or marks. It joins the gap and leaves spaces_ alone,
    // so it cannot cause a wrap.
    if (word_width_ == 0) {
      gap_.insert(gap_.end(), word_.begin(), word_.end());
    } else if (width_ > 0 && width_ + spaces_ + word_width_ <= limit_) {
      placeGap(true);
      place(word_);
    } else if (width_ == 0 && !wrapped_ && spaces_ + word_width_ <= limit_) {
      // Blanks that start a line are its own (an aligned table's empty
      // first column); only the blanks a wrap breaks at are dropped.
      placeGap(true);
      place(word_);
    } else {
      // The gap's escapes must be placed before the break: they update active_, which breakLine
      // closes on the old line and reopens on the new one. A word longer than the limit is then
      // split by placeSegment.
      placeGap(false);
      if (width_ > 0) breakLine();
      place(word_);
    }
    word_.clear();
    word_width_ = 0;
  }

  // Puts the gap before the next word on the line: its blanks only when
  // `blanks` (they are dropped at a wrap), what takes no column always.
  void placeGap(bool blanks) {
    for (const Segment& s : gap_) {
      if (isBlank(s)) {
        if (blanks) {
          line_.push_back(' ');
          ++width_;
        }
        continue;
      }
      placeSegment(s);
    }
    gap_.clear();
    spaces_ = 0;
  }

  // Puts the pieces on the current line, breaking where a line fills up.
  void place(const std::vector<Segment>& pieces) {
    for (const Segment& s : pieces) placeSegment(s);
  }

  void placeSegment(const Segment& s) {
    // The width_ > 0 test lets a character wider than the limit stand on an empty line; without it
    // each such character would first emit an empty line. Such a line ends up wider than the
    // limit.
    if (s.width > 0 && width_ + s.width > limit_ && width_ > 0) breakLine();
    line_.append(s.bytes);
    width_ += s.width;
    if (s.escape && isStyleSgr(s.bytes)) {
      if (isReset(s.bytes)) {
        active_.clear();
      } else {
        active_.append(s.bytes);
      }
    }
  }

  void breakLine() {
    // The finished line is closed so that its attributes do not run into padding or a border; the
    // next line starts with the same sequences, which count for no columns.
    if (!active_.empty()) line_.append(kStyleReset);
    out_.push_back(std::move(line_));
    line_ = active_;
    width_ = 0;
    wrapped_ = true;
  }

  const int limit_;
  std::vector<std::string>& out_;
  std::string line_;
  int width_ = 0;
  // The SGR sequences since the last reset, joined as they came.
  std::string active_;
  std::vector<Segment> word_;
  int word_width_ = 0;
  // The blanks and lone escapes since the last word; spaces_ counts the
  // blanks.
  std::vector<Segment> gap_;
  int spaces_ = 0;
  // Set at the first break; from then on blanks at the start of a line are dropped instead of kept
  // as indentation.
  bool wrapped_ = false;
};

// Dropping '\r' turns "\r\n" into "\n". A tab becomes four spaces at whatever column it stands, so
// the measured width and the drawn width agree.
std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\t') {
      out.append("    ");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The line with `open` in force everywhere: after the start and after every
// reset inside it.
void appendStyled(std::string& out, std::string_view line, std::string_view open) {
  if (open.empty()) {
    out.append(line);
    return;
  }
  out.append(open);
  std::size_t at = 0;
  for (;;) {
    std::size_t r = line.find("\x1b[", at);
    if (r == std::string_view::npos) break;
    std::string_view rest = line.substr(r);
    // The length of the reset found here, or 0 for another sequence; that one is copied past its
    // first two bytes and the search goes on behind them.
    std::size_t n = rest.starts_with("\x1b[0m") ? 4 : rest.starts_with("\x1b[m") ? 3 : 0;
    if (n == 0) {
      out.append(line.substr(at, r + 2 - at));
      at = r + 2;
      continue;
    }
    out.append(line.substr(at, r + n - at));
    out.append(open);
    at = r + n;
  }
  out.append(line.substr(at));
  out.append(kStyleReset);
}

}  // namespace

// Accepts six hex digits with an optional leading '#', in either case: "#1a2B3c" gives 26, 43, 60.
// Anything else gives nullopt.
std::optional<Color> parseColor(std::string_view hex) {
  if (hex.starts_with('#')) hex.remove_prefix(1);
  if (hex.size() != 6) return std::nullopt;
  std::uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2]};
}

Style Style::foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s.opened();
}
Style Style::background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s.opened();
}
Style Style::bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s.opened();
}
Style Style::reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s.opened();
}
Style Style::padding(int vertical, int horizontal) const {
  return padding(Padding{vertical, horizontal, vertical, horizontal});
}
// Negative sides become 0. No opening depends on padding, width or height, so these setters skip
// opened().
Style Style::padding(Padding p) const {
  Style s = *this;
  s.padding_ = {std::max(p.top, 0), std::max(p.right, 0), std::max(p.bottom, 0),
                std::max(p.left, 0)};
  return s;
}
Style Style::border(const Border& b, std::optional<Color> color) const {
  Style s = *this;
  s.border_ = b;
  s.border_fg_ = color;
  return s.opened();
}
Style Style::width(int columns) const {
  Style s = *this;
  s.width_ = std::max(columns, 0);
  return s;
}
Style Style::height(int lines) const {
  Style s = *this;
  s.height_ = std::max(lines, 0);
  return s;
}

namespace {

// Bold with a red foreground of 255, 0, 0 gives "\x1b[1;38;2;255;0;0m". With nothing set the
// result is empty, which callers take as "write no escapes and no reset".
std::string sgrOpening(bool bold, bool reverse, const std::optional<Color>& fg,
                       const std::optional<Color>& bg) {
  std::string params;
  auto add = [&](std::string_view p) {
    if (!params.empty()) params.push_back(';');
    params.append(p);
  };
  if (bold) add("1");
  if (reverse) add("7");
  if (fg) add(fmt::format("38;2;{};{};{}", fg->r, fg->g, fg->b));
  if (bg) add(fmt::format("48;2;{};{};{}", bg->r, bg->g, bg->b));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

}  // namespace

// Must run after any change to bold_, reverse_, fg_, bg_ or border_fg_, or drawing would use stale
// sequences. It returns a reference to the object itself, which the setters copy into their
// result.
Style& Style::opened() {
  open_ = sgrOpening(bold_, reverse_, fg_, bg_);
  pad_open_ = sgrOpening(false, false, std::nullopt, bg_);
  edge_open_ = sgrOpening(false, false, border_fg_, std::nullopt);
  return *this;
}

std::string Style::opening() const { return open_; }

void Style::appendLine(std::string& out, std::string_view line, int cols, int content) const {
  if (open_.empty()) {
    out.append(line);
    appendSpaces(out, content - cols);
    return;
  }
  // The fill up to `content` is added before styling, so background and reverse video reach the
  // full content width.
  std::string padded(line);
  appendSpaces(padded, content - cols);
  appendStyled(out, padded, open_);
}

std::string Style::render(std::string_view text) const {
  // Declared outside the branch because `text`, and later the split lines, point into it until
  // renderLines returns.
  std::string normalized;
  if (hasTabOrReturn(text)) {
    normalized = normalize(text);
    text = normalized;
  }
  const std::vector<std::string_view> split = splitLines(text);
  std::vector<int> cols;
  measureEach(split, cols);
  return renderLines(split, cols);
}

// text_widths must hold the visible width of the line at the same index.
std::string Style::renderLines(const std::vector<std::string_view>& text_lines,
                               const std::vector<int>& text_widths) const {
  // The lines to draw: those of the text that fit as they stand (what
  // wrapping would give back, byte for byte), the wrapped ones kept here.
  std::vector<std::string_view> lines;
  std::vector<int> widths;
  // A deque keeps its elements in place as it grows. In a vector, growth would move the strings
  // and leave the views in `lines` dangling.
  std::deque<std::string> wrapped;
  // width_ includes the padding but not the border: 20 with 2 on each side leaves 16. At least 1
  // column remains for wrapping; 0 means no width was set and nothing wraps.
  const int inner = width_ > 0 ? std::max(width_ - padding_.left - padding_.right, 1) : 0;
  std::size_t reserve = 0;
  for (std::size_t t = 0; t < text_lines.size(); ++t) {
    const std::string_view line = text_lines[t];
    const int cols = text_widths[t];
    reserve += line.size() + 1;
    if (inner > 0 && cols > inner) {
      std::vector<std::string> pieces;
      Wrapper(inner, pieces).feed(line);
      for (std::string& piece : pieces) {
        widths.push_back(visibleLen(piece));
        lines.push_back(wrapped.emplace_back(std::move(piece)));
      }
    } else {
      lines.push_back(line);
      widths.push_back(cols);
    }
  }
  int content = inner;
  // A wide character can exceed a very narrow inner width, so the block grows to its widest line
  // to keep the rows even.
  for (const int w : widths) content = std::max(content, w);

  // Padding takes the background of the style, never its other attributes.
  const int total = content + padding_.left + padding_.right;
  // height_ is a minimum that counts padding but not the border; taller text is not cut.
  const int rows = std::max(padding_.top + static_cast<int>(lines.size()) + padding_.bottom, height_);
  std::string out;
  out.reserve(reserve + static_cast<std::size_t>(rows) * (open_.size() + 8) +
              static_cast<std::size_t>(rows) * static_cast<std::size_t>(total));
  auto blank = [&](int n) {
    if (n <= 0) return;
    if (pad_open_.empty()) {
      appendSpaces(out, n);
      return;
    }
    out.append(pad_open_);
    appendSpaces(out, n);
    out.append(kStyleReset);
  };
  auto edge = [&](std::string_view left, std::string_view fill, int n, std::string_view right) {
    out.append(edge_open_);
    out.append(left);
    for (int i = 0; i < n; ++i) out.append(fill);
    out.append(right);
    if (!edge_open_.empty()) out.append(kStyleReset);
  };
  if (border_) edge(border_->top_left, border_->top, total, border_->top_right);
  int row = 0;
  // Each row is opened with the border's left edge and closed with its
  // right one; rows are separated by line feeds.
  auto open_row = [&] {
    // The first row needs a line feed only when a top border precedes it. Counting here is what
    // lets the final fill loop know how many rows exist.
    if (row++ > 0 || border_) out.push_back('\n');
    if (border_) edge(border_->left, "", 0, "");
  };
  auto close_row = [&] {
    if (border_) edge(border_->right, "", 0, "");
  };
  for (int i = 0; i < padding_.top; ++i) {
    open_row();
    blank(total);
    close_row();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    open_row();
    blank(padding_.left);
    appendLine(out, lines[i], widths[i], content);
    blank(padding_.right);
    close_row();
  }
  // Draws the bottom padding and any rows missing to height_ together: 1 row on top, 2 lines, 1
  // below and height_ 6 leave 3 rows here.
  while (row < rows) {
    open_row();
    blank(total);
    close_row();
  }
  if (border_) {
    out.push_back('\n');
    edge(border_->bottom_left, border_->bottom, total, border_->bottom_right);
  }
  return out;
}

// The views point into `block`. An empty block gives one empty line, and a trailing line feed adds
// an empty last line.
std::vector<std::string_view> splitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (;;) {
    std::size_t nl = block.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(block.substr(at));
      return lines;
    }
    lines.push_back(block.substr(at, nl - at));
    at = nl + 1;
  }
}

std::string joinHorizontal(Align align, const std::vector<std::string_view>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  std::size_t height = 0;
  for (std::string_view b : blocks) {
    split.push_back(splitLines(b));
    widths.push_back(blockWidth(b));
    height = std::max(height, split.back().size());
  }
  std::string out;
  for (std::size_t row = 0; row < height; ++row) {
    if (row > 0) out.push_back('\n');
    for (std::size_t b = 0; b < split.size(); ++b) {
      const std::size_t h = split[b].size();
      const std::size_t gap = height - h;
      // Centring rounds down: a block of 2 lines in a height of 5 has a gap of 3, so 1 row goes
      // above it and 2 below.
      const std::size_t top = align == Align::Start ? 0 : align == Align::End ? gap : gap / 2;
      std::string_view line;
      if (row >= top && row < top + h) line = split[b][row - top];
      out.append(line);
      // Rows above and below a shorter block are filled to its width as well, so the blocks to its
      // right stay aligned.
      appendSpaces(out, widths[b] - visibleLen(line));
    }
  }
  return out;
}

std::string joinVertical(Align align, const std::vector<std::string_view>& blocks) {
  std::vector<std::string_view> lines;
  for (std::string_view b : blocks) {
    for (std::string_view l : splitLines(b)) lines.push_back(l);
  }
  std::vector<int> widths;
  const int widest = measureEach(lines, widths);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const int gap = widest - widths[i];
    const int left = align == Align::Start ? 0 : align == Align::End ? gap : gap / 2;
    appendSpaces(out, left);
    out.append(lines[i]);
    // The right side takes what is left of the gap, including the odd column when centring, so
    // every line ends at the widest width.
    appendSpaces(out, gap - left);
  }
  return out;
}

}  // namespace tarvik::tui

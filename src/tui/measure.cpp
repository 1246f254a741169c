/*
 * Splits styled text into escape sequences, which take no columns, and grapheme clusters, which
 * take the columns base reports, and builds the measuring and cutting functions on that split.
 * Escape sequences are recognised in one place, escapeSize, so measuring and cutting agree on
 * where each ends. The truncating functions measure first and return a text that fits unchanged; a
 * longer one is copied piece by piece until its columns are used up. The returned segments are
 * views into the caller's text, which must outlive them.
 */
#include "tui/measure.h"

#include <algorithm>

#include "base/width.h"
#include "tui/escapes.h"

namespace tarvik::tui {
namespace {

constexpr std::string_view kMeasureReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

// Bytes of the escape segment at the start of `rest` (which starts with
// ESC): a CSI or OSC sequence, an OSC left open to the end, else ESC alone.
std::size_t escapeSize(std::string_view rest) {
  // The tries go from complete sequences to the fallbacks. The result is at least 1, so callers
  // that skip by it always move forward.
  std::size_t n = csiPattern.matchAt(rest, 0);
  if (n == 0) n = oscPattern.matchAt(rest, 0);
  if (n == 0 && rest.size() > 1 && rest[1] == ']') n = rest.size();  // open OSC
  return n == 0 ? 1 : n;
}

}  // namespace

// Call only while done() is false, as the first byte is read without a check.
Segment SegmentReader::next() {
  std::string_view rest = text_.substr(at_);
  if (rest[0] == '\x1b') {
    const std::size_t n = escapeSize(rest);
    at_ += n;
    return {rest.substr(0, n), 0, true};
  }
  // Printable ASCII before ASCII (or the end), most of what is drawn, is a
  // cluster of one column.
  const auto c = static_cast<unsigned char>(rest[0]);
  // The next byte is checked because a non-ASCII one may start a combining mark that belongs to
  // this cluster: "e" followed by U+0301 is one cluster of three bytes.
  if (c >= 0x20 && c < 0x7F && (rest.size() == 1 || static_cast<unsigned char>(rest[1]) < 0x80)) {
    ++at_;
    return {rest.substr(0, 1), 1, false};
  }
  const base::Cluster cluster = base::clusterAt(rest);
  at_ += cluster.size;
  return {rest.substr(0, cluster.size), cluster.width, false};
}

int visibleLen(std::string_view text) {
  int cols = 0;
  while (!text.empty()) {
    const std::size_t esc = text.find('\x1b');
    // Without an ESC, find gives npos and substr takes all the rest. "ab", a colour sequence and
    // "cd" count 2 + 0 + 2 = 4.
    cols += base::textWidth(text.substr(0, esc));
    if (esc == std::string_view::npos) break;
    text.remove_prefix(esc);
    text.remove_prefix(escapeSize(text));
  }
  return cols;
}

std::string truncateVisible(std::string_view text, int n) {
  if (n < 1) return {};
  if (visibleLen(text) <= n) return std::string(text);
  // One column is set aside for the ellipsis: "abcdef" at n = 4 keeps "abc" and then shows "…".
  const int keep = n - 1;
  std::string out;
  out.reserve(text.size());
  int cols = 0;
  for (SegmentReader r(text); !r.done();) {
    Segment s = r.next();
    if (s.width == 0) {
      // Past the last kept column only combining marks still belong to it.
      if (cols < keep || !s.escape) out.append(s.bytes);
      continue;
    }
    // A wide cluster may stop the loop one column short of keep; the spaces appended after the
    // loop fill that gap so the result is exactly n columns.
    if (cols + s.width > keep) break;
    out.append(s.bytes);
    cols += s.width;
  }
  out.append(static_cast<std::size_t>(keep - cols), ' ');
  out.append(kMeasureReset);
  out.append(kEllipsis);
  return out;
}

std::string truncate(std::string_view text, int n) {
  if (n < 1) return {};
  if (visibleLen(text) <= n) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // At three columns or fewer the dots would leave no room for text. "abcdef" becomes "abc" at n =
  // 3 and "ab..." at n = 5. Unlike truncateVisible, this adds no reset.
  if (n <= 3) {
    appendCut(out, text, n);
    return out;
  }
  appendCut(out, text, n - 3);
  out.append("...");
  return out;
}

std::string truncateMultiline(std::string_view text, int n) {
  if (n < 1) return {};
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    // Each newline is copied as it is, so the number of lines does not change, and a trailing
    // newline still leaves an empty last line.
    std::size_t nl = text.find('\n', at);
    out.append(truncate(
        text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at), n));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    at = nl + 1;
  }
  return out;
}

int appendCut(std::string& out, std::string_view text, int n) {
  int cols = 0;
  for (std::size_t at = 0; at < text.size();) {
    // A run of plain ASCII goes in one piece, as far as it fits.
    if (const std::size_t run = base::plainRun(text.substr(at)); run > 0) {
      // Zero once the columns are used up, or when n is 0 or less, so the unsigned conversion
      // never sees a negative number.
      const std::size_t room = cols < n ? static_cast<std::size_t>(n - cols) : 0;
      const std::size_t take = std::min(run, room);
      out.append(text.substr(at, take));
      cols += static_cast<int>(take);
      at += take;
      // A run that was cut ends the copy. One that fits exactly goes on, so that combining marks
      // right after it are still taken.
      if (take < run) break;
      continue;
    }
    // So does a run of borders and bars, three bytes a column.
    if (const std::size_t run = base::lineOrBlockRun(text.substr(at)); run > 0) {
      const std::size_t room = cols < n ? static_cast<std::size_t>(n - cols) : 0;
      // Dividing by 3 turns bytes into columns, and whole multiples of 3 are copied, so no glyph
      // is split.
      const std::size_t take = std::min(run / 3, room);
      out.append(text.substr(at, take * 3));
      cols += static_cast<int>(take);
      at += take * 3;
      if (take < run / 3) break;
      continue;
    }
    SegmentReader r(text.substr(at));
    Segment s = r.next();
    at += s.bytes.size();
    if (s.width == 0) {
      // Once n columns are filled, zero-width clusters still go in but escape sequences are
      // dropped, so a caller that needs the style closed must add its own reset.
      if (cols < n || !s.escape) out.append(s.bytes);
      continue;
    }
    if (cols + s.width > n) {
      // A two-column cluster with one column left is replaced by a space, which keeps the returned
      // count at n.
      if (cols < n) {
        out.push_back(' ');
        ++cols;
      }
      break;
    }
    out.append(s.bytes);
    cols += s.width;
  }
  return cols;
}

bool hasTabOrReturn(std::string_view text) {
  return text.find('\t') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

bool measuredOnce(std::string_view block) {
  return !hasTabOrReturn(block) && block.find("\x1b]") == std::string_view::npos;
}

int measureEach(const std::vector<std::string_view>& lines, std::vector<int>& widths) {
  // Old contents go first, so a caller may reuse the vector; afterwards widths[i] belongs to
  // lines[i]. No lines give 0.
  widths.clear();
  widths.reserve(lines.size());
  int widest = 0;
  for (std::string_view line : lines) {
    widths.push_back(visibleLen(line));
    widest = std::max(widest, widths.back());
  }
  return widest;
}

int blockWidth(std::string_view block) {
  int widest = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t nl = block.find('\n', at);
    int w = visibleLen(
        block.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (w > widest) widest = w;
    if (nl == std::string_view::npos) return widest;
    at = nl + 1;
  }
}

int blockHeight(std::string_view block) {
  int lines = 1;
  // The comparison adds 1 for each newline, so "a" followed by a newline counts as two lines.
  for (char c : block) lines += c == '\n';
  return lines;
}

}  // namespace tarvik::tui

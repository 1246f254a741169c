#include "tui/measure.h"

#include <utf8proc.h>

#include "base/text.h"
#include "tui/escapes.h"

namespace tarvik::tui {
namespace {

constexpr std::string_view kMeasureReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

}  // namespace

int runeWidth(char32_t rune) {
  if (rune >= 0x20 && rune < 0x7F) return 1;
  if (rune < 0x20 || rune == 0x7F) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune));
  return w < 0 ? 0 : w;
}

Segment SegmentReader::next() {
  std::string_view rest = text_.substr(at_);
  auto c = static_cast<unsigned char>(rest[0]);
  // Plain ASCII before ASCII (or the end) is a cluster of its own.
  if (c >= 0x20 && c < 0x7F && (rest.size() == 1 || static_cast<unsigned char>(rest[1]) < 0x80)) {
    ++at_;
    return {rest.substr(0, 1), 1, false};
  }
  if (c == 0x1b) {
    std::size_t n = csiPattern.matchAt(rest, 0);
    if (n == 0) n = oscPattern.matchAt(rest, 0);
    if (n == 0 && rest.size() > 1 && rest[1] == ']') n = rest.size();  // open OSC
    if (n == 0) n = 1;
    at_ += n;
    return {rest.substr(0, n), 0, true};
  }
  std::size_t size = 0;
  char32_t rune = base::decodeRune(rest, size);
  if (rune == base::kRuneError && size == 1) {
    ++at_;
    return {rest.substr(0, 1), 1, false};
  }
  // A grapheme cluster is drawn as one character, as terminals draw an
  // emoji sequence joined by ZWJ or a Hangul syllable built from conjoining
  // letters: the width of its first character that takes a column.
  int width = runeWidth(rune);
  utf8proc_int32_t state = 0;
  for (char32_t prev = rune; size < rest.size();) {
    if (static_cast<unsigned char>(rest[size]) < 0x80) break;  // ASCII starts a cluster
    std::size_t n = 0;
    const char32_t next = base::decodeRune(rest.substr(size), n);
    if (next == base::kRuneError && n == 1) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next), &state))
      break;
    if (width == 0) width = runeWidth(next);
    prev = next;
    size += n;
  }
  at_ += size;
  return {rest.substr(0, size), width, false};
}

int visibleLen(std::string_view text) {
  int cols = 0;
  for (SegmentReader r(text); !r.done();) cols += r.next().width;
  return cols;
}

std::string truncateVisible(std::string_view text, int n) {
  if (n < 1) return {};
  if (visibleLen(text) <= n) return std::string(text);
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
  for (SegmentReader r(text); !r.done();) {
    Segment s = r.next();
    if (s.width == 0) {
      if (cols < n || !s.escape) out.append(s.bytes);
      continue;
    }
    if (cols + s.width > n) {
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
  for (char c : block) lines += c == '\n';
  return lines;
}

}  // namespace tarvik::tui

#include "monitor/console.h"

#include <algorithm>
#include <vector>

#include "base/sanitize.h"
#include "base/text.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

// Tabs to spaces at stops of eight columns, so every cell of the window is
// drawn.
std::string expandTabs(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  int column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      const int pad = 8 - column % 8;
      out.append(static_cast<std::size_t>(pad), ' ');
      column += pad;
      continue;
    }
    if (c == '\x1b') {  // a colour sequence takes no column
      const std::size_t end = line.find('m', i);
      const std::size_t stop = end == std::string_view::npos ? line.size() : end + 1;
      out.append(line.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    out += c;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
  }
  return out;
}

constexpr std::string_view kCutEnd = "\x1b[0m\xe2\x80\xa6";

// The line cut to at most kMaxTermLineBytes bytes, ending in a reset and
// "…": whole segments while they fit, then as many whole characters of a
// cluster that does not fit as do, so a line of one endless cluster still
// shows its first character.
std::string cutToBytes(std::string_view line) {
  const std::size_t budget = kMaxTermLineBytes - kCutEnd.size();
  std::string out;
  out.reserve(budget + kCutEnd.size());
  for (tui::SegmentReader r(line); !r.done();) {
    const tui::Segment s = r.next();
    if (out.size() + s.bytes.size() <= budget) {
      out.append(s.bytes);
      continue;
    }
    for (std::string_view rest = s.bytes; !s.escape && !rest.empty();) {
      std::size_t size = 0;
      (void)base::decodeRune(rest, size);
      if (out.size() + size > budget) break;
      out.append(rest.substr(0, size));
      rest.remove_prefix(size);
    }
    break;
  }
  out.append(kCutEnd);
  return out;
}

}  // namespace

void pushTerminalLine(MonitorModel& m, std::string line) {
  // A column takes at least a byte: a line no longer than that is narrow
  // enough, and the count of its columns is not needed.
  if (line.size() > static_cast<std::size_t>(kMaxTermLineColumns)) {
    line = tui::truncateVisible(line, kMaxTermLineColumns);
  }
  if (line.size() > kMaxTermLineBytes) line = cutToBytes(line);
  m.term_lines.push_back(std::move(line));
  if (m.term_lines.size() > kMaxTermLines) {
    m.term_lines.erase(
        m.term_lines.begin(),
        m.term_lines.begin() + static_cast<std::ptrdiff_t>(m.term_lines.size() - kMaxTermLines));
  }
  m.term_scroll = 0;
}

std::string sanitizeTerminalChunk(std::string_view text) {
  if (text.empty()) return {};
  // No colour of a node's or a command's own: the console's styles are
  // applied after, so nothing can conceal or recolour its lines.
  return base::sanitizeNodeText(text, {.multi_line = true});
}

std::string caretForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    const char32_t r = base::decodeRune(text.substr(i), size);
    if (r < 0x20) {
      out += '^';
      out += static_cast<char>(r + 0x40);
    } else if (r == 0x7F) {
      out += "^?";
    } else if (r >= 0x80 && r < 0xA0) {
      out += "^[";
      out += static_cast<char>(r - 0x40);
    } else if (r == base::kRuneError && size == 1) {
      out += "\uFFFD";  // an invalid byte is never passed on raw
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

namespace {

// Where the last `lines` line breaks of the text begin ("\n", "\r\n" or a
// lone "\r"), or 0 when it has fewer.
std::size_t tailStart(std::string_view text, std::size_t lines) {
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    const bool lone_cr = c == '\r' && (i >= text.size() || text[i] != '\n');
    if (c == '\n' || lone_cr) {
      if (++seen > lines) return i;
    }
  }
  return 0;
}

void appendBlock(MonitorModel& m, std::string_view text, bool cut);

}  // namespace

void appendConsoleOutput(MonitorModel& m, std::string_view text) {
  if (base::trimSpace(text).empty()) return;
  // Only the newest lines can stay in the buffer: a long block is cleaned
  // from its last lines on, unless blank lines at its end leave too few.
  if (text.size() > 64 * 1024) {
    if (const std::size_t start = tailStart(text, 2 * kMaxTermLines); start > 0) {
      MonitorModel tail;
      appendBlock(tail, text.substr(start), true);
      if (tail.term_lines.size() >= kMaxTermLines) {
        for (auto& line : tail.term_lines) pushTerminalLine(m, std::move(line));
        return;
      }
    }
  }
  appendBlock(m, text, false);
}

namespace {

void appendBlock(MonitorModel& m, std::string_view text, bool cut) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      unified += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      unified += '\n';
    }
  }
  const std::string clean = sanitizeTerminalChunk(unified);
  std::vector<std::string_view> lines;
  std::string_view rest = clean;
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (!lines.empty() && base::trimSpace(lines.back()).empty()) lines.pop_back();
  // Only the lines the buffer keeps are added.
  const std::size_t first = lines.size() > kMaxTermLines ? lines.size() - kMaxTermLines : 0;
  const std::string marker = tui::packageStyles().dim.render("  ⎿  ");
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string line = (i == 0 && !cut ? marker : std::string(5, ' ')) + expandTabs(lines[i]);
    pushTerminalLine(m, std::move(line));
  }
}

}  // namespace

std::u32string toRunes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    out += base::decodeRune(text.substr(i), size);
    i += size;
  }
  return out;
}

std::string fromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) base::appendRune(out, c);
  return out;
}

int dockOutputHeight(const MonitorModel& m) {
  // Full screen the header (8 lines), the empty line after it and the
  // dock's six other lines take 15; the window has the rest, so the input
  // and status lines stay on screen.
  if (m.term_full) return std::max(m.height - 15, 10);
  if (m.height <= 0) return 8;
  return std::clamp(m.height - 16, 3, 8);
}

void clampTermScroll(MonitorModel& m) {
  const int most = std::max(static_cast<int>(m.term_lines.size()) - dockOutputHeight(m), 0);
  m.term_scroll = std::clamp(m.term_scroll, 0, most);
}

void scrollConsole(MonitorModel& m, int delta) {
  m.term_scroll += delta;
  clampTermScroll(m);
}

}  // namespace tarvik::monitor

#include "monitor/ssh_scrollback.h"

#include <algorithm>

#include "monitor/plain_line.h"

namespace tarvik::monitor {

namespace {

// A line that never ends (a program that only moves the cursor) must not
// grow without bound; what is kept of it is its newest part.
constexpr std::size_t kMaxPending = 64 * 1024;
// Columns a stored line keeps; far more than any screen shows.
constexpr int kMaxLineColumns = 1024;

}  // namespace

void captureSSHScrollback(SSHState& s, std::string_view bytes) {
  s.pending.append(bytes);
  const std::string_view text = s.pending;
  int finished = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t cr = line.rfind('\r'); cr != std::string_view::npos)
      line.remove_prefix(cr + 1);
    s.scrollback.push_back(plainTerminalLine(line, kMaxLineColumns));
    ++finished;
  }
  s.pending.erase(0, start);
  if (s.pending.size() > kMaxPending) s.pending.erase(0, s.pending.size() - kMaxPending);
  while (s.scrollback.size() > kSSHScrollbackLines) s.scrollback.pop_front();
  if (s.offset > 0) {
    s.offset += finished;
    clampSSHScroll(s);
  }
}

void clampSSHScroll(SSHState& s) {
  const int most = std::max(static_cast<int>(s.scrollback.size()) - s.rows, 0);
  s.offset = std::clamp(s.offset, 0, most);
}

void scrollSSH(SSHState& s, int delta) {
  s.offset += delta;
  clampSSHScroll(s);
}

}  // namespace tarvik::monitor

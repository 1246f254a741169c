#include "tui/renderer.h"

#include <fmt/format.h>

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

}  // namespace

void Renderer::resize(int width, int height) {
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  invalidate();
}

void Renderer::invalidate() {
  clear_ = true;
  lines_.clear();
  view_.clear();
}

std::string Renderer::fitLine(std::string_view line, int width) {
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
      if (s.bytes.size() > 1 && cols < width) out.append(s.bytes);
      continue;
    }
    if (s.bytes == "\t") s = {" ", 1, false};
    // The controls the output gate drops are drawn by no cell, whatever
    // text they came in: a bidirectional override would turn the rest of
    // the line (and of the terminal's line) around.
    std::size_t size = 0;
    if (base::outputGateDrops(base::decodeRune(s.bytes, size))) continue;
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
  std::vector<std::string> next;
  next.reserve(static_cast<std::size_t>(height_));
  std::size_t at = 0;
  for (int row = 0; row < height_; ++row) {
    std::string_view line;
    if (at <= view.size()) {
      std::size_t nl = view.find('\n', at);
      line = view.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? view.size() + 1 : nl + 1;
    }
    next.push_back(fitLine(line, width_));
  }
  std::string out;
  if (clear_) out.append("\x1b[0m\x1b[H\x1b[2J");
  for (int row = 0; row < height_; ++row) {
    const auto r = static_cast<std::size_t>(row);
    if (!clear_ && r < lines_.size() && lines_[r] == next[r]) continue;
    out.append(fmt::format("\x1b[{};1H", row + 1));
    out.append(next[r]);
  }
  clear_ = false;
  lines_ = std::move(next);
  view_.assign(view);
  return out;
}

}  // namespace tarvik::tui

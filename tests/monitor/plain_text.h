// Reading rendered dashboard text in tests: without its escape sequences,
// line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::monitor {

inline std::string plain(std::string_view text) {
  std::string out;
  for (tui::SegmentReader r(text); !r.done();) {
    auto s = r.next();
    if (!s.escape) out.append(s.bytes);
  }
  return out;
}

inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : tui::splitLines(text)) out.emplace_back(l);
  return out;
}

inline bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace tarvik::monitor

#include "monitor/node_text.h"

#include <algorithm>

#include "base/sanitize.h"

namespace tarvik::monitor {

std::string nodeLine(std::string_view text) {
  std::string out = base::sanitizeNodeText(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return out;
}

}  // namespace tarvik::monitor

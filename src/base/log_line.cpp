#include "base/log_line.h"

#include "base/sanitize.h"

namespace tarvik::base {

std::string logEntry(std::string_view text) {
  std::string entry = sanitizeNodeText(text);
  entry += '\n';
  return entry;
}

}  // namespace tarvik::base

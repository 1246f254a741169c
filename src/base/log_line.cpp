#include "base/log_line.h"

#include "base/sanitize.h"
#include "base/secret_mask.h"

namespace tarvik::base {

std::string logEntry(std::string_view text) {
  // Masked before it is cleaned, while its words are still those a
  // command line would have (a task's output may echo its command).
  std::string entry = sanitizeNodeText(maskSecrets(text));
  entry += '\n';
  return entry;
}

}  // namespace tarvik::base

#include "base/log_line.h"

#include "base/sanitize.h"
#include "base/secret_mask.h"

namespace tarvik::base {

std::string logEntry(std::string_view text, std::span<const std::string> known) {
  // Masked before it is cleaned, while its words are still those a
  // command line would have (a task's output may echo its command); the
  // known values once more after, as cleaning drops the controls that may
  // have stood inside one.
  std::string entry =
      maskKnownSecrets(sanitizeNodeText(maskSecrets(maskKnownSecrets(text, known))), known);
  entry += '\n';
  return entry;
}

}  // namespace tarvik::base

/*
 * Gives node text its one-line form through the sanitizer's default options.
 */
#include "monitor/node_text.h"

#include "base/sanitize.h"

namespace tarvik::monitor {

std::string nodeLine(std::string_view text) { return base::sanitizeNodeText(text); }

}  // namespace tarvik::monitor

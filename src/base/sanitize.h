// The one cleaner for text that a node, or a command's output, hands us
// before it reaches a terminal or a chat.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::base {

struct SanitizeOptions {
  // Keep SGR colour sequences (ESC [ digits ; ... m) as they stand; every
  // other escape is still dropped.
  bool keep_sgr = false;
};

// Printable text, tab and line feed pass. Escape sequences (CSI, OSC, DCS,
// APC, PM, SOS, their 8-bit introducers, two-byte ESC forms and a lone ESC)
// are dropped whole, as are other C0 and C1 controls and DEL. Each invalid
// UTF-8 byte becomes U+FFFD. Wide and combining characters are kept.
[[nodiscard]] std::string sanitizeNodeText(std::string_view text, SanitizeOptions options = {});

}  // namespace tarvik::base

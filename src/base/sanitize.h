// The one cleaner for text that a node, or a command's output, hands us
// before it reaches a terminal or a chat.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::base {

struct SanitizeOptions {
  // Keep SGR colour sequences (ESC [ digits ; ... m) as they stand; every
  // other escape is still dropped.
  bool keep_sgr = false;
  // Text meant to span lines (a command's output, a log): line feeds and
  // tabs pass. Without it the text is one line (a table cell, a name in a
  // sentence) and each of them becomes one space.
  bool multi_line = false;
};

// Printable text passes; line feed and tab as `options.multi_line` says.
// Escape sequences (CSI, OSC, DCS, APC, PM, SOS, their 8-bit introducers,
// two-byte ESC forms and a lone ESC) are dropped whole, as are other C0 and
// C1 controls, DEL and the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069). Each invalid UTF-8 byte becomes U+FFFD.
// Wide and combining characters are kept.
[[nodiscard]] std::string sanitizeNodeText(std::string_view text, SanitizeOptions options = {});

// Whether the text holds anything the cleaner would drop or change: a C0 or
// C1 control (tab and line feed included), DEL or a bidirectional control.
[[nodiscard]] bool hasControlText(std::string_view text);

// The most characters a new name, host, user or tag may have: enough for
// any host name, short enough for a table row, a file name or a chat reply.
inline constexpr std::size_t kMaxNameChars = 256;
// The limit of a free text (a description), which has none.
inline constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// A typed value, the name its error gives it ("--name", "tag") and the most
// characters (UTF-8 code points) it may have.
struct PlainField {
  std::string_view value;
  std::string_view field;
  std::size_t max_chars = kMaxNameChars;
};

// The check of new names, hosts, users and tags where they are typed: fails
// for the first bad value with "<field> must not contain control
// characters" when hasControlText holds for it, or with "<field> must be at
// most <max_chars> characters".
[[nodiscard]] Status requirePlainText(std::initializer_list<PlainField> fields);

}  // namespace tarvik::base

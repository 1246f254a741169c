#include "base/sanitize.h"

#include "base/output_gate.h"
#include "base/text.h"

namespace tarvik::base {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCan = 0x18;
constexpr char32_t kSub = 0x1A;

// One decoded rune and where it ends.
struct Rune {
  char32_t value;
  std::size_t end;
};

Rune runeAt(std::string_view text, std::size_t at) {
  std::size_t size = 0;
  char32_t r = decodeRune(text.substr(at), size);
  return {r, at + size};
}

// Where the text goes on after a control string (OSC, DCS, SOS, PM, APC)
// whose body starts at `at`: after BEL (OSC's short form), ST (ESC \), the
// 8-bit ST 0x9C, or CAN or SUB, which abort it; before a line feed or any
// other ESC (which starts anew); after kMaxControlString bytes. npos when
// the text ends first.
std::size_t skipControlString(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  while (at < text.size()) {
    if (at - start >= kMaxControlString) return at;
    Rune r = runeAt(text, at);
    if (r.value == kBel || r.value == 0x9C || r.value == kCan || r.value == kSub) return r.end;
    if (r.value == '\n') return at;
    if (r.value == kEsc) {
      // ESC \ closes; any other ESC ends the string too and starts anew.
      if (r.end < text.size() && text[r.end] == '\\') return r.end + 1;
      return at;
    }
    at = r.end;
  }
  return std::string_view::npos;
}

// The end of a CSI sequence whose parameters start at `at`: parameter bytes
// 0x30-0x3F, intermediates 0x20-0x2F, then one final byte 0x40-0x7E. A
// sequence broken by any other byte ends before that byte.
std::size_t skipCsi(std::string_view text, std::size_t at, bool* is_sgr) {
  std::size_t start = at;
  while (at < text.size()) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c <= 0x3F) {
      ++at;
      continue;
    }
    if (c >= 0x40 && c <= 0x7E) {
      if (is_sgr != nullptr) {
        bool plain = true;
        for (std::size_t i = start; i < at; ++i) {
          char p = text[i];
          if (!((p >= '0' && p <= '9') || p == ';' || p == ':')) plain = false;
        }
        *is_sgr = plain && c == 'm';
      }
      return at + 1;
    }
    return at;
  }
  return at;
}

bool isControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

bool isLineSpace(char32_t r) { return r == '\t' || r == '\n'; }

}  // namespace

// A control string ends as a terminal ends it (skipControlString), and what
// follows it is kept; one still open at the end of the text was none, and
// only its introducer is dropped.
std::string sanitizeNodeText(std::string_view text, SanitizeOptions options) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Rune r = runeAt(text, i);
    if (r.value == kEsc) {
      if (r.end >= text.size()) break;  // a lone ESC at the end
      auto next = static_cast<unsigned char>(text[r.end]);
      if (next == '[') {
        bool sgr = false;
        std::size_t end = skipCsi(text, r.end + 1, &sgr);
        if (options.keep_sgr && sgr) out.append(text.substr(i, end - i));
        i = end;
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        const std::size_t end = skipControlString(text, r.end + 1);
        i = end == std::string_view::npos ? r.end + 1 : end;
      } else if (next >= 0x20 && next <= 0x2F) {
        // ESC, intermediates, one final byte (charset selection and such).
        std::size_t at = r.end;
        while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x20 &&
               static_cast<unsigned char>(text[at]) <= 0x2F)
          ++at;
        if (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x30 &&
            static_cast<unsigned char>(text[at]) <= 0x7E)
          ++at;
        i = at;
      } else if (next >= 0x30 && next <= 0x7E) {
        i = r.end + 1;  // ESC c, ESC 7, ESC = and the like
      } else {
        i = r.end;  // ESC followed by a control or non-ASCII: drop the ESC
      }
      continue;
    }
    if (r.value == 0x9B) {  // 8-bit CSI
      i = skipCsi(text, r.end, nullptr);
      continue;
    }
    if (r.value == 0x9D || r.value == 0x90 || r.value == 0x98 || r.value == 0x9E ||
        r.value == 0x9F) {  // 8-bit OSC, DCS, SOS, PM, APC
      const std::size_t end = skipControlString(text, r.end);
      i = end == std::string_view::npos ? r.end : end;
      continue;
    }
    if (isLineSpace(r.value)) {
      out += options.multi_line ? static_cast<char>(r.value) : ' ';
      i = r.end;
      continue;
    }
    if (isControl(r.value) || isBidiControl(r.value)) {
      i = r.end;
      continue;
    }
    // decodeRune gives U+FFFD for every invalid byte; a real U+FFFD in the
    // input comes out the same.
    appendRune(out, r.value);
    i = r.end;
  }
  return out;
}

bool hasControlText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Rune r = runeAt(text, i);
    if (isControl(r.value) || isBidiControl(r.value)) return true;
    i = r.end;
  }
  return false;
}

namespace {

// Whether the text has more than `max` code points; an invalid byte counts
// as one.
bool longerThan(std::string_view text, std::size_t max) {
  if (text.size() <= max) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i = runeAt(text, i).end) {
    if (++count > max) return true;
  }
  return false;
}

}  // namespace

Status requirePlainText(std::initializer_list<PlainField> fields) {
  for (const PlainField& f : fields) {
    std::string message(f.field);
    if (hasControlText(f.value)) {
      message += " must not contain control characters";
    } else if (longerThan(f.value, f.max_chars)) {
      message += " must be at most " + std::to_string(f.max_chars) + " characters";
    } else {
      continue;
    }
    return fail(std::move(message));
  }
  return {};
}

}  // namespace tarvik::base

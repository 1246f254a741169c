#include "monitor/privacy.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "base/text.h"
#include "tui/measure.h"

namespace tarvik::monitor {
namespace {

// How a finding is replaced: its first `keep` bytes stay, the next `drop`
// bytes go, the rest is masked (positions counted from 0).
struct Split {
  std::size_t keep = 0;
  std::size_t drop = 0;
};

Split maskAll(std::string_view) { return {}; }

// "password: value": the keyword and the sign stay, the spaces after the
// sign go, the value is masked.
Split afterSign(std::string_view m) {
  const auto sign = m.find_first_of(":=");
  if (sign == std::string_view::npos) return {};
  std::size_t keep = sign + 1, drop = 0;
  while (keep + drop < m.size() && m[keep + drop] == ' ') ++drop;
  return {keep, drop};
}

// "Bearer value", "--token value": the word and the white space stay, the
// value is masked.
Split afterWord(std::string_view m) {
  constexpr std::string_view kBlank = "\t\f\r ";
  auto gap = m.find_first_of(kBlank);
  if (gap == std::string_view::npos) return {};
  gap = m.find_first_not_of(kBlank, gap);
  return {gap == std::string_view::npos ? m.size() : gap, 0};
}

struct Pattern {
  std::unique_ptr<const RE2> re;
  Split (*split)(std::string_view match);
};

// The patterns run over a whole frame at once, lines joined by line feeds,
// so their white-space classes leave the line feed out: no finding spans two
// lines, as if each line were masked on its own. `\b`, `\d` and the classes
// are ASCII.
constexpr std::string_view kBlank = "[\\t\\f\\r ]";
constexpr std::string_view kNonBlank = "[^\\t\\n\\f\\r ]";

std::string withBlanks(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "\\s") {
      out += kBlank, ++i;
    } else if (pattern.substr(i, 2) == "\\S") {
      out += kNonBlank, ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

using Patterns = std::array<Pattern, 11>;

Pattern compile(std::string_view pattern, Split (*split)(std::string_view)) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return {std::make_unique<const RE2>(withBlanks(pattern), opts), split};
}

const Patterns& patterns() {
  static const Patterns all = {
      // The token after "Bearer" (the secret pattern below takes only the
      // word Bearer after "Authorization:").
      compile(R"((?i)\bbearer\s+\S+)", afterWord),
      // Secret options with their value after a space: "--password x".
      compile(
          R"((?i)--(?:[a-z0-9]+[-_])*(?:password|passwd|token|secret|apikey|api[_-]?key)(?:[-_][a-z0-9]+)*\s+\S+)",
          afterWord),
      compile(
          R"((?i)(password|passwd|token|secret|apikey|api[_-]?key|bearer|authorization)\s*[:=]\s*\S+)",
          afterSign),
      compile(R"(\b[A-Za-z0-9+/]{28,}={0,2}\b)", maskAll),
      compile(R"(\b[A-Fa-f0-9]{24,}\b)", maskAll),
      compile(R"(\b(?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}\b)", maskAll),
      compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", maskAll),
      compile(R"(\b(?:[0-9a-fA-F]{1,4}:){2,}[0-9a-fA-F:]{0,}\b)", maskAll),
      // Shortened IPv6 addresses with "::" and at least one group:
      // "fe80::1", "::1", "fe80::".
      compile(
          R"(\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*::(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*\b)?|::[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*\b)",
          maskAll),
      compile(R"([A-Za-z0-9._-]+@[A-Za-z0-9.-]+)", maskAll),
      compile(R"(\b[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}(?:\.[a-zA-Z0-9\-]{1,63}){1,}\b)", maskAll),
  };
  return all;
}

// Masks one code point at column `pos` of its finding; returns the columns
// taken.
int appendMaskedRune(std::string& out, std::string_view rune_bytes, char32_t rune, int pos) {
  if (rune == ' ' || rune == '\t' || rune == '\n') {
    out += static_cast<char>(rune);
    return 1;
  }
  const bool invalid = rune == base::kRuneError && rune_bytes.size() == 1;
  const int width = invalid ? 1 : tui::runeWidth(rune);
  for (int k = 0; k < width; ++k) out += kPrivacyMasks[(pos + k) % 4];
  return width;
}

// An escape sequence and the offset of the visible text it stands before.
struct Anchor {
  std::size_t at;
  std::string_view bytes;
};

// One rewrite of the visible text from left to right; the anchors move with
// the characters they stand before.
class Rewrite {
 public:
  Rewrite(std::string_view in, std::vector<Anchor>& anchors, std::string& out)
      : in_(in), anchors_(anchors), out_(out) {}

  void copy(std::size_t upto) {
    for (; next_ < anchors_.size() && anchors_[next_].at < upto; ++next_)
      anchors_[next_].at = out_.size() + (anchors_[next_].at - at_);
    out_.append(in_.substr(at_, upto - at_));
    at_ = upto;
  }
  void drop(std::size_t upto) {
    moveAnchorsBefore(upto);
    at_ = upto;
  }
  void mask(std::size_t upto) {
    for (int pos = 0; at_ < upto;) {
      moveAnchorsBefore(at_ + 1);
      std::size_t size = 0;
      const char32_t rune = base::decodeRune(in_.substr(at_), size);
      pos += appendMaskedRune(out_, in_.substr(at_, size), rune, pos);
      at_ += size;
    }
  }
  void finish() {
    copy(in_.size());
    moveAnchorsBefore(in_.size() + 1);
  }

 private:
  void moveAnchorsBefore(std::size_t limit) {
    for (; next_ < anchors_.size() && anchors_[next_].at < limit; ++next_)
      anchors_[next_].at = out_.size();
  }

  std::string_view in_;
  std::vector<Anchor>& anchors_;
  std::string& out_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
};

// Styled text taken apart: the visible characters of all lines (joined by
// line feeds) and the escape sequences between them.
class VisibleText {
 public:
  explicit VisibleText(std::string_view text) {
    visible_.reserve(text.size());
    while (true) {
      const auto nl = text.find('\n');
      // An unterminated OSC ends with its line.
      for (tui::SegmentReader r(text.substr(0, nl)); !r.done();) {
        const tui::Segment s = r.next();
        if (s.escape) {
          anchors_.push_back({visible_.size(), s.bytes});
        } else {
          visible_.append(s.bytes);
        }
      }
      if (nl == std::string_view::npos) break;
      visible_ += '\n';
      text.remove_prefix(nl + 1);
    }
  }

  void replaceAll(const Pattern& p) {
    const re2::StringPiece text(visible_);
    re2::StringPiece m;
    if (!p.re->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return;
    std::string out;
    out.reserve(visible_.size() + visible_.size() / 2);
    Rewrite w(visible_, anchors_, out);
    std::size_t from = 0;
    do {
      const auto begin = static_cast<std::size_t>(m.data() - visible_.data());
      const auto end = begin + m.size();
      if (end == begin) {  // no pattern matches empty text; never loop on one
        from = begin + 1;
        continue;
      }
      const Split s = p.split(std::string_view(m.data(), m.size()));
      w.copy(begin + s.keep);
      w.drop(begin + s.keep + s.drop);
      w.mask(end);
      from = end;
    } while (from <= text.size() && p.re->Match(text, from, text.size(), RE2::UNANCHORED, &m, 1));
    w.finish();
    visible_ = std::move(out);
  }

  [[nodiscard]] std::string join() const {
    std::string out;
    std::size_t bytes = visible_.size();
    for (const auto& a : anchors_) bytes += a.bytes.size();
    out.reserve(bytes);
    std::size_t at = 0;
    for (const auto& a : anchors_) {
      out.append(visible_, at, a.at - at);
      out.append(a.bytes);
      at = a.at;
    }
    out.append(visible_, at);
    return out;
  }

 private:
  std::string visible_;
  std::vector<Anchor> anchors_;
};

std::string redact(std::string_view text) {
  if (text.empty()) return {};
  VisibleText v(text);
  for (const auto& p : patterns()) v.replaceAll(p);
  return v.join();
}

}  // namespace

std::string privacyMask(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  int pos = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = 0;
    const char32_t rune = base::decodeRune(text.substr(at), size);
    pos += appendMaskedRune(out, text.substr(at, size), rune, pos);
    at += size;
  }
  return out;
}

std::string privacyRedact(std::string_view line) { return redact(line); }

std::string applyPrivacyMultiline(std::string_view text) { return redact(text); }

}  // namespace tarvik::monitor

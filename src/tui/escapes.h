// Recognisers for the two kinds of terminal escape sequence that styled text
// carries: control sequences (CSI) and operating-system commands (OSC).
// Hand-written scanners, immutable, safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::tui {

struct EscapeMatch {
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
  explicit operator bool() const { return pos != std::string_view::npos; }
};

class EscapePattern {
 public:
  using Scanner = std::size_t (*)(std::string_view text) noexcept;
  constexpr explicit EscapePattern(Scanner scan) : scan_(scan) {}

  // Length of the sequence that starts exactly at `pos`; 0 when none does.
  [[nodiscard]] std::size_t matchAt(std::string_view text, std::size_t pos) const {
    return pos < text.size() ? scan_(text.substr(pos)) : 0;
  }
  // Whether the whole text is one sequence.
  [[nodiscard]] bool matchesWhole(std::string_view text) const {
    return !text.empty() && scan_(text) == text.size();
  }
  // The first sequence at or after `from`.
  [[nodiscard]] EscapeMatch find(std::string_view text, std::size_t from = 0) const;
  // The text with every sequence removed.
  [[nodiscard]] std::string removeAll(std::string_view text) const;

 private:
  Scanner scan_;
};

namespace detail {
std::size_t scanCsi(std::string_view text) noexcept;
std::size_t scanOsc(std::string_view text) noexcept;
}  // namespace detail

// ESC "[", parameter bytes 0x30-0x3F (digits, ":", ";", "<", "=", ">", "?"),
// intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
inline constexpr EscapePattern csiPattern{detail::scanCsi};
// ESC "]", any bytes but BEL, ended by the first BEL or ESC "\". A command
// with no terminator is no match.
inline constexpr EscapePattern oscPattern{detail::scanOsc};

}  // namespace tarvik::tui

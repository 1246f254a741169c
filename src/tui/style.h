// Styling of terminal text: 24-bit colours, bold, reverse, padding, a
// border, fixed sizes with wrapping, and joining rendered blocks side by side
// or one above another. A Style is an immutable value; each setter returns a
// changed copy, so styles can be built once and shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::tui {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// "#RRGGBB" (the "#" optional, either case); nothing for any other text.
[[nodiscard]] std::optional<Color> parseColor(std::string_view hex);
// A colour from a 0xRRGGBB literal: rgb(0xD97757).
[[nodiscard]] constexpr Color rgb(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The characters of a box: edges, corners and the joints where dividers meet
// an edge (left, right, top, bottom) or cross (middle).
struct Border {
  std::string_view top, bottom, left, right;
  std::string_view top_left, top_right, bottom_left, bottom_right;
  std::string_view middle_left, middle_right, middle, middle_top, middle_bottom;
};

inline constexpr Border kRoundedBorder{.top = "─",
                                       .bottom = "─",
                                       .left = "│",
                                       .right = "│",
                                       .top_left = "╭",
                                       .top_right = "╮",
                                       .bottom_left = "╰",
                                       .bottom_right = "╯",
                                       .middle_left = "├",
                                       .middle_right = "┤",
                                       .middle = "┼",
                                       .middle_top = "┬",
                                       .middle_bottom = "┴"};

struct Padding {
  int top = 0, right = 0, bottom = 0, left = 0;
};

class Style {
 public:
  [[nodiscard]] Style foreground(Color c) const;
  [[nodiscard]] Style background(Color c) const;
  [[nodiscard]] Style bold(bool on = true) const;
  [[nodiscard]] Style reverse(bool on = true) const;
  [[nodiscard]] Style padding(int vertical, int horizontal) const;
  [[nodiscard]] Style padding(Padding p) const;
  // A border on all four sides, drawn in `color` when one is given.
  [[nodiscard]] Style border(const Border& b, std::optional<Color> color = std::nullopt) const;
  // Sizes of the area inside the border, padding included; 0 = as the
  // content needs. With a width, text wraps at the width less the left and
  // right padding (at spaces, long words broken) and every line is padded
  // to it; with a height, empty lines are added at the bottom up to it.
  // Neither cuts longer content.
  [[nodiscard]] Style width(int columns) const;
  [[nodiscard]] Style height(int lines) const;

  // Draws the text: lines padded to the widest, text attributes on every
  // line (re-opened after each reset inside the text, so nested styles keep
  // the outer one), then padding, then border. Tabs become four spaces.
  [[nodiscard]] std::string render(std::string_view text) const;
  // render() of text already split into `lines` (without tabs or carriage
  // returns), `widths` their widths.
  [[nodiscard]] std::string renderLines(const std::vector<std::string_view>& lines,
                                        const std::vector<int>& widths) const;

  // One line of a block `content` columns wide as render() draws it with
  // this style's text attributes (padding, border and sizes aside): `line`
  // is `cols` columns wide, without tabs or carriage returns.
  void appendLine(std::string& out, std::string_view line, int cols, int content) const;

  // The SGR sequence that opens this style's text attributes ("" for none).
  [[nodiscard]] std::string opening() const;

  [[nodiscard]] const Padding& paddingSizes() const { return padding_; }
  [[nodiscard]] bool hasBorder() const { return border_.has_value(); }

 private:
  // Sets the opening sequences from the attributes.
  Style& opened();

  std::optional<Color> fg_, bg_, border_fg_;
  bool bold_ = false, reverse_ = false;
  Padding padding_;
  std::optional<Border> border_;
  int width_ = 0, height_ = 0;
  // What opening() gives, and the openings of the padding (the background
  // alone) and of the border (its colour), made once per style.
  std::string open_, pad_open_, edge_open_;
};

// Where blocks of unequal size line up: Start is top or left, End bottom or
// right.
enum class Align { Start, Center, End, Top = Start, Left = Start, Bottom = End, Right = End };

// Blocks side by side. Each block's lines are padded to its widest line;
// shorter blocks get empty lines placed by `align`.
[[nodiscard]] std::string joinHorizontal(Align align, const std::vector<std::string_view>& blocks);
// Blocks one above another, every line padded to the widest as `align` says.
[[nodiscard]] std::string joinVertical(Align align, const std::vector<std::string_view>& blocks);

// Splits a block into its "\n"-separated lines.
[[nodiscard]] std::vector<std::string_view> splitLines(std::string_view block);

}  // namespace tarvik::tui

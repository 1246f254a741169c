// The small rendering functions every dashboard view is built from: fixed
// panels with a scrollable body, bordered boxes, stacked sections, a text
// bar and the "thinking" spinner line. Pure functions of their arguments
// and the package styles; the text measures and cuts are in tui/measure.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::tui {

struct Section {
  std::string title;
  std::string body;
};

// "[" + filled "=" + the rest "-" + "]" over max(width, 4) places; the
// percent is clamped to 0..100 and rounded half away from zero.
[[nodiscard]] std::string barASCII(int width, double percent);

// Exactly `height` lines of the body (none below 1). A longer body shows the
// window from `offset` (clamped), its first line replaced by the muted
// "↑ N more (alt+↑/↓ to scroll)" when lines are hidden above and its last by
// "↓ N more (alt+↑/↓ to scroll)" when lines are hidden below (the "↓" wins
// on a one-line window).
[[nodiscard]] std::string clipBodyToHeight(std::string_view body, int height, int offset);

// A panel of exactly max(width, 24) columns and max(height, 3) lines: the
// top border and the left border only, so panels side by side or stacked
// share their edges. The title (title style) is on the first inner line,
// the body below it, wrapped at the style's inner width and cut at the
// bottom.
[[nodiscard]] std::string renderPanelGrid(std::string_view title, std::string_view body, int width,
                                          int height, const Style& style);

// A grid panel of max(height, 5) lines whose body is clipped to the lines
// between the title and one empty last line, scrolled by `offset`.
[[nodiscard]] std::string renderFixedPanel(std::string_view title, std::string_view body, int width,
                                           int height, int offset, const Style& style);

// renderFixedPanel of the last call, drawn again only when one of its
// arguments changed: for a panel that mostly stays as it was from frame to
// frame. `style` must be one that never changes (a package style): it is
// known by its address.
class KeptPanel {
 public:
  const std::string& render(std::string_view title, std::string_view body, int width, int height,
                            int offset, const Style& style);

 private:
  std::string title_;
  std::string body_;
  int width_ = 0;
  int height_ = 0;
  int offset_ = 0;
  const Style* style_ = nullptr;
  std::string drawn_;
};

// A complete box, all four borders, max(width, 24) + 2 columns wide and as
// tall as its content.
[[nodiscard]] std::string renderPanelStyled(std::string_view title, std::string_view body,
                                            int width, const Style& style);

// The sections stacked, a muted separator of max(width - 8, 18) "─" between
// them; each body trimmed, "n/a" (muted) when blank, lines cut to that
// width in bytes.
[[nodiscard]] std::string renderSectionsBody(int width, const std::vector<Section>& sections);

// Each character bold in its own colour, a wave between #D97757 and #FFDC96
// that moves as `phase` grows.
[[nodiscard]] std::string gradientText(std::string_view text, int phase);

// The command dock's busy line for spinner tick `tick`: frame, word with
// dots, and "(NNs · esc to interrupt)"; cut or padded to exactly `width`
// columns when width is above 0.
[[nodiscard]] std::string renderThinkingSpinner(int tick, int width, long long elapsed_seconds);

}  // namespace tarvik::tui

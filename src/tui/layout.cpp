/*
 * Turns titles, bodies and numbers into strings of terminal lines, with colours as escape
 * sequences. For a fixed panel the body is first clipped to a window of lines, then drawn by the
 * style together with its title, and last cut and padded to an exact rectangle, so panels can be
 * placed edge to edge. Styles come from packageStyles(), and widths are counted in display
 * columns, not bytes. The one state kept between calls is in KeptPanel, which holds the last
 * drawing and the arguments it was made from.
 */
#include "tui/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.h"
#include "tui/package_styles.h"

namespace tarvik::tui {
namespace {

// renderThinkingSpinner wraps its indexes with the literals 4 and 9, which must stay equal to the
// sizes of this array and the next.
constexpr std::array<std::string_view, 4> kSpinnerFrames = {"✻", "✦", "✧", "✦"};
constexpr std::array<std::string_view, 9> kSpinnerWords = {
    "Thinking",      "Pondering",  "Cogitating",   "Musing",      "Brewing",
    "Contemplating", "Ruminating", "Synthesizing", "Deliberating"};

// The title above the body, shorter lines padded to the widest.
std::string panelBlock(std::string_view title, std::string_view body) {
  const std::string t = packageStyles().title.render(title);
  return joinVertical(Align::Left, {t, body});
}

// C++ gives % the sign of the dividend, so a negative tick would index before an array. Adding m
// and reducing again brings it into 0..m-1: for -1 and 4, -1 + 4 = 3. m must be above 0.
int nonNegativeMod(int value, int m) { return ((value % m) + m) % m; }

}  // namespace

std::string barASCII(int width, double percent) {
  const int w = std::max(width, 4);
  if (!(percent >= 0)) percent = 0;  // NaN too
  percent = std::min(percent, 100.0);
  // Width 10 at 25 percent gives 2.5, rounded to 3: "[===-------]". The result stays within 0..w,
  // so the unsigned count of dashes below cannot wrap.
  long filled = std::lround(percent / 100.0 * w);
  filled = std::clamp<long>(filled, 0, w);
  std::string out = "[";
  out.append(static_cast<std::size_t>(filled), '=');
  out.append(static_cast<std::size_t>(w - filled), '-');
  out.push_back(']');
  return out;
}

std::string clipBodyToHeight(std::string_view body, int height, int offset) {
  if (height < 1) return {};
  std::vector<std::string_view> lines = splitLines(body);
  const int count = static_cast<int>(lines.size());
  std::vector<std::string> window;
  if (count <= height) {
    window.assign(lines.begin(), lines.end());
    // Adds empty lines up to the height. The offset has no effect when the whole body fits.
    window.resize(static_cast<std::size_t>(height));
  } else {
    const int max = count - height;
    const int start = std::clamp(offset, 0, max);
    window.assign(lines.begin() + start, lines.begin() + start + height);
    const Style& muted = packageStyles().muted;
    if (start > 0)
      window.front() = muted.render(fmt::format("↑ {} more (alt+↑/↓ to scroll)", start));
    // Comes after the "↑" marker because front and back are the same line when the height is 1.
    if (start < max)
      window.back() = muted.render(fmt::format("↓ {} more (alt+↑/↓ to scroll)", max - start));
  }
  std::string out;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(window[i]);
  }
  return out;
}

std::string renderPanelGrid(std::string_view title, std::string_view body, int width, int height,
                            const Style& style) {
  const int w = std::max(width, 24);
  const int h = std::max(height, 3);
  const Style sized = style.width(w).height(h);
  std::string drawn;
  // The title and the body measured once: when every line fits the width
  // inside the padding, padding them to the widest first (panelBlock)
  // changes nothing that the style's own padding to the width would not.
  const std::string t = packageStyles().title.render(title);
  // These views point into t and body, so both must outlive the renderLines call. Title lines come
  // first, then the body's.
  std::vector<std::string_view> lines = splitLines(t);
  for (std::string_view l : splitLines(body)) lines.push_back(l);
  std::vector<int> widths;
  const int widest = measureEach(lines, widths);
  const Padding& pad = style.paddingSizes();
  // The short way is taken only if no line needs wrapping or tab handling. With w 24 and one
  // column of padding on each side, the widest line may take 22 columns. Otherwise the style does
  // the full layout and measures again.
  if (measuredOnce(body) && measuredOnce(t) && widest <= std::max(w - pad.left - pad.right, 1)) {
    drawn = sized.renderLines(lines, widths);
  } else {
    drawn = sized.render(panelBlock(title, body));
  }
  std::string out;
  int row = 0;
  // The style adds its borders outside the width and height it is given, so stopping at h rows and
  // w columns is what drops the bottom and right borders.
  for (std::string_view line : splitLines(drawn)) {
    if (row == h) break;
    if (row++ > 0) out.push_back('\n');
    const int cols = appendCut(out, line, w);
    out.append(static_cast<std::size_t>(w - cols), ' ');
    // appendCut drops escape sequences once the row is full, which may include the one that closes
    // a colour. The reset keeps that colour from running into whatever is drawn to the right.
    if (cols > 0) out.append("\x1b[0m");
  }
  for (; row < h; ++row) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(w), ' ');
  }
  return out;
}

std::string renderFixedPanel(std::string_view title, std::string_view body, int width, int height,
                             int offset, const Style& style) {
  const int h = std::max(height, 5);
  // The three rows taken off are the top border, the title and the empty last line. With h at
  // least 5, the body keeps at least two lines.
  return renderPanelGrid(title, clipBodyToHeight(body, h - 3, offset), width, h, style);
}

// The reference is to drawn_, so its contents change when a later call draws again.
const std::string& KeptPanel::render(std::string_view title, std::string_view body, int width,
                                     int height, int offset, const Style& style) {
  // style_ starts as null, which no reference's address equals, so the first call draws even if
  // the other arguments match the defaults. The strings are compared last, after the cheap checks.
  if (style_ != &style || width_ != width || height_ != height || offset_ != offset ||
      title_ != title || body_ != body) {
    drawn_ = renderFixedPanel(title, body, width, height, offset, style);
    title_.assign(title);
    // Copied because the caller's view may not live until the next call.
    body_.assign(body);
    width_ = width;
    height_ = height;
    offset_ = offset;
    style_ = &style;
  }
  return drawn_;
}

std::string renderPanelStyled(std::string_view title, std::string_view body, int width,
                              const Style& style) {
  return style.width(std::max(width, 24)).render(panelBlock(title, body));
}

std::string renderSectionsBody(int width, const std::vector<Section>& sections) {
  const int w = std::max(width - 8, 18);
  const PackageStyles& s = packageStyles();
  std::string separator;
  // "─" is several bytes in UTF-8, so it is appended as a string; the count-and-char form of
  // std::string takes single bytes.
  for (int i = 0; i < w; ++i) separator.append("─");
  separator = s.muted.render(separator);
  std::vector<std::string> pieces;
  for (const Section& section : sections) {
    if (!pieces.empty()) pieces.push_back(separator);
    pieces.push_back(s.title.render(section.title));
    std::string_view body = base::trimSpace(section.body);
    // The marker is styled after the cut: cutting its escape bytes would
    // leave a broken sequence.
    pieces.push_back(body.empty() ? s.muted.render("n/a") : truncateMultiline(body, w));
  }
  // Made only once pieces is complete: growing the vector moves its strings, which can leave
  // earlier views dangling.
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  return joinVertical(Align::Left, views);
}

std::string gradientText(std::string_view text, int phase) {
  std::string out;
  out.reserve(text.size() * 24);
  int i = 0;
  for (std::size_t at = 0; at < text.size(); ++i) {
    std::size_t size = 0;
    // Only the byte length is wanted here, so that a multi-byte code point is copied whole between
    // its colour and its reset.
    static_cast<void>(base::decodeRune(text.substr(at), size));
    // Maps the cosine from -1..1 to a blend factor of 0..1: 1 gives (255, 220, 150) and 0 gives
    // (217, 119, 87). A crest lies where 0.55 * i equals 0.35 * phase, so the one at character 0
    // in phase 0 has reached character 7 by phase 11.
    const double t = (std::cos(0.55 * i - 0.35 * phase) + 1) * 0.5;
    const int r = static_cast<int>(255 * t + 217 * (1 - t));
    const int g = static_cast<int>(220 * t + 119 * (1 - t));
    const int b = static_cast<int>(150 * t + 87 * (1 - t));
    out.append(fmt::format("\x1b[1;38;2;{};{};{}m", r, g, b));
    out.append(text.substr(at, size));
    out.append("\x1b[0m");
    at += size;
  }
  return out;
}

std::string renderThinkingSpinner(int tick, int width, long long elapsed_seconds) {
  // Frame, word and dots each divide the same tick by their own number, so they change at
  // different rates. Tick 31 gives frame index 3, word index 2 and two dots: "Cogitating..".
  const std::string_view frame =
      kSpinnerFrames[static_cast<std::size_t>(nonNegativeMod(tick / 2, 4))];
  const std::string_view word =
      kSpinnerWords[static_cast<std::size_t>(nonNegativeMod(tick / 15, 9))];
  const std::string dots(static_cast<std::size_t>(nonNegativeMod(tick / 3, 4)), '.');
  std::string line = Style().bold().foreground(kAccentColor).render(frame);
  line.append("  ");
  line.append(gradientText(std::string(word) + dots, tick / 2));
  line.append("  ");
  line.append(
      packageStyles().dim.render(fmt::format("({:2d}s · esc to interrupt)", elapsed_seconds)));
  if (width <= 0) return line;
  if (visibleLen(line) > width) line = truncateVisible(line, width);
  // Measured again after the cut. The padding also hides the changing number of dots, which would
  // otherwise alter the line's length from tick to tick.
  const int shown = visibleLen(line);
  if (shown < width) line.append(static_cast<std::size_t>(width - shown), ' ');
  return line;
}

}  // namespace tarvik::tui

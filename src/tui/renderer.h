// Turns frames into the bytes that update the terminal: every frame is made
// exactly width x height cells, and only what changed since the previous
// frame is written: of a changed line its changed cells, when that is
// shorter by half than the line, else the line. Pure: no I/O; the program loop writes the
// result in one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::tui {

class Renderer {
 public:
  // Without `colour` the frames carry no SGR colour (see fitLine).
  explicit Renderer(bool colour = true) : colour_(colour) {}

  // A new size: the next frame is drawn whole on a cleared screen.
  void resize(int width, int height);
  // Forget what is on screen; the next frame is drawn whole.
  void invalidate();
  // The bytes that turn the screen into `view` ("" when nothing changed).
  [[nodiscard]] std::string frame(std::string_view view);

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // One line made exactly `width` columns: cut (a wide character that does
  // not fit becomes a space), padded with spaces, tabs as spaces, other
  // controls dropped, attributes reset at both ends. Without `colour`
  // every SGR sequence loses its colours (foreground, background, underline
  // colour) and keeps its other attributes; a background becomes reverse
  // video, so that a highlighted row stays set off.
  [[nodiscard]] static std::string fitLine(std::string_view line, int width, bool colour = true);

 private:
  bool colour_ = true;
  int width_ = 0;
  int height_ = 0;
  bool clear_ = true;
  std::vector<std::string> lines_;  // what is on screen, fitted
  std::vector<std::string> raw_;    // the view's lines they were fitted from
  std::string view_;                // the frame they came from
};

}  // namespace tarvik::tui

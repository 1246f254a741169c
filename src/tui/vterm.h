// A VT100/xterm terminal emulator on libvterm: a screen of cells with
// characters, attributes and colours, a cursor, resize, and the keyboard
// encoder that turns keys into the bytes the program inside expects (so
// the cursor-key and keypad modes it sets hold, and pasted text is wrapped
// in bracketed-paste markers exactly when it turned them on).
//
// Not thread-safe by itself: the holder takes lock() around every use when
// more than one thread can reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace tarvik::tui {

// A colour of a cell: 0..255 a palette index, kVTDefault* the terminal's
// own colours, anything else 0xRRGGBB.
using VTColor = std::uint32_t;
inline constexpr VTColor kVTDefaultFg = 1u << 24;
inline constexpr VTColor kVTDefaultBg = (1u << 24) + 1;
inline constexpr VTColor kVTDefaultCursor = (1u << 24) + 2;

struct VTCell {
  // The characters of the cell in UTF-8 (a base character and its
  // combining marks); empty for a cell nothing was written to.
  std::string text;
  // 1, 2 for the first column of a wide character, 0 for the column a wide
  // character covers.
  int width = 1;
  bool bold = false;
  bool underline = false;
  bool italic = false;
  bool reverse = false;
  VTColor fg = kVTDefaultFg;
  VTColor bg = kVTDefaultBg;
  friend bool operator==(const VTCell&, const VTCell&) = default;
};

struct VTCursor {
  int col = 0;
  int row = 0;
  bool visible = true;
};

// The keys the encoder knows by name.
enum class VTKey {
  Enter,
  Tab,
  Backspace,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Insert,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
};

struct VTMods {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
};

class VTerminal {
 public:
  // Sides below 1 count as 1.
  VTerminal(int cols, int rows);
  ~VTerminal();
  VTerminal(const VTerminal&) = delete;
  VTerminal& operator=(const VTerminal&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // Output of the program inside. A UTF-8 character cut off at the end is
  // kept back and completed by the next write. Plain text that the rest of
  // the same write scrolls off the screen anyway is not drawn (the screen
  // ends up the same, without moving every row once per line).
  void write(std::string_view bytes);
  void resize(int cols, int rows);

  [[nodiscard]] int cols() const { return cols_; }
  [[nodiscard]] int rows() const { return rows_; }
  [[nodiscard]] VTCursor cursor() const;
  // A cell outside the screen is an empty default cell.
  [[nodiscard]] VTCell cell(int col, int row) const;

  // The keyboard: each call adds the bytes a terminal sends for it to the
  // output (see takeOutput).
  void key(VTKey k, VTMods mods = {});
  void character(char32_t c, VTMods mods = {});
  // Pasted text: the paste markers when the program asked for them, and
  // the text as it stands between them.
  void paste(std::string_view text);

  // The bytes for the program inside, gathered since the last call: key
  // encodings and the emulator's own replies (device attributes, cursor
  // reports).
  [[nodiscard]] std::string takeOutput();

 private:
  friend struct VTerminalCallbacks;

  std::mutex mu_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int cols_ = 0;
  int rows_ = 0;
  bool cursor_visible_ = true;
  // Watches the output for scroll regions and side margins, under which
  // text that scrolls away can still leave marks on the screen. Reads the
  // bytes where they are; only a sequence cut off at the end is kept.
  void noteMargins(std::string_view bytes);
  // One control sequence "ESC [ params final".
  void noteSequence(std::string_view params, char final);
  // Completes the held sequence with the start of `bytes`; returns where
  // the rest of `bytes` is to be read from.
  [[nodiscard]] std::size_t finishHeldSequence(std::string_view bytes);
  // What of `bytes` must be drawn; the rest is plain text that the last
  // `rows` line feeds scroll off, which a cursor move to the bottom row
  // stands for.
  [[nodiscard]] std::string_view skipScrolledOff(std::string_view bytes,
                                                 std::string& scratch) const;

  std::string held_;           // an unfinished UTF-8 character from the last write
  std::string margin_tail_;    // the start of a sequence the last write ended inside
  bool margins_ = false;       // a scroll region or side margins may be set
  bool fixed_bottom_ = false;  // the whole screen is a region ending at its present last row
  std::string out_;
};

// How many bytes at the end of `bytes` begin a UTF-8 character that is not
// complete yet (0 to 3).
[[nodiscard]] std::size_t incompleteUtf8Tail(std::string_view bytes);

}  // namespace tarvik::tui

#include "tui/vterm.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>

#include "base/sanitize.h"
#include "base/text.h"

namespace tarvik::tui {

namespace {

VTColor toColor(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return kVTDefaultFg;
  if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return kVTDefaultBg;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  VTColor v = (VTColor{c.rgb.red} << 16) | (VTColor{c.rgb.green} << 8) | c.rgb.blue;
  // Below 0x100 a 24-bit colour would read as a palette index; one step
  // of green more is the same colour to the eye.
  if (v < 0x100) v |= 0x100;
  return v;
}

VTermKey toVTermKey(VTKey k) {
  switch (k) {
    case VTKey::Enter:
      return VTERM_KEY_ENTER;
    case VTKey::Tab:
      return VTERM_KEY_TAB;
    case VTKey::Backspace:
      return VTERM_KEY_BACKSPACE;
    case VTKey::Escape:
      return VTERM_KEY_ESCAPE;
    case VTKey::Up:
      return VTERM_KEY_UP;
    case VTKey::Down:
      return VTERM_KEY_DOWN;
    case VTKey::Left:
      return VTERM_KEY_LEFT;
    case VTKey::Right:
      return VTERM_KEY_RIGHT;
    case VTKey::Insert:
      return VTERM_KEY_INS;
    case VTKey::Delete:
      return VTERM_KEY_DEL;
    case VTKey::Home:
      return VTERM_KEY_HOME;
    case VTKey::End:
      return VTERM_KEY_END;
    case VTKey::PageUp:
      return VTERM_KEY_PAGEUP;
    case VTKey::PageDown:
      return VTERM_KEY_PAGEDOWN;
  }
  return VTERM_KEY_NONE;
}

// A parameter or intermediate byte of a control sequence.
bool isParamByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x40;
}

// A control sequence cut off by the end of a write is kept for the next
// one up to this length; a longer one sets nothing we watch for.
constexpr std::size_t kMaxHeldSequence = 32;

VTermModifier toVTermMods(VTMods m) {
  int v = VTERM_MOD_NONE;
  if (m.shift) v |= VTERM_MOD_SHIFT;
  if (m.alt) v |= VTERM_MOD_ALT;
  if (m.ctrl) v |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(v);
}

}  // namespace

struct VTerminalCallbacks {
  static void output(const char* s, std::size_t len, void* user) {
    static_cast<VTerminal*>(user)->out_.append(s, len);
  }
  static int termProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE)
      static_cast<VTerminal*>(user)->cursor_visible_ = val->boolean != 0;
    return 1;
  }
  // Lines pushed off the top and back are not kept: the holder keeps its
  // own plain-text scrollback.
  static constexpr VTermScreenCallbacks kScreen{
      .damage = nullptr,
      .moverect = nullptr,
      .movecursor = nullptr,
      .settermprop = &termProp,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = nullptr,
      .sb_popline = nullptr,
  };
};

std::size_t incompleteUtf8Tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(n, 4); ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 && c < 0xF8   ? 4
                             : c >= 0xE0 && c < 0xF0 ? 3
                             : c >= 0xC0 && c < 0xE0 ? 2
                                                     : 1;
    return need > back ? back : 0;
  }
  return 0;
}

VTerminal::VTerminal(int cols, int rows) : cols_(std::max(cols, 1)), rows_(std::max(rows, 1)) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &VTerminalCallbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &VTerminalCallbacks::kScreen, this);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  // libvterm restores a cursor that was never saved (ESC 8, leaving an
  // alternate screen never entered) with a zeroed pen: every cell drawn or
  // erased after it reads as an explicit black on black. A terminal gives
  // the defaults back there; saved once here, so does this one.
  vterm_input_write(vt_, "\0337", 2);  // ESC 7
}

VTerminal::~VTerminal() { vterm_free(vt_); }

void VTerminal::write(std::string_view bytes) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t tail = incompleteUtf8Tail(bytes);
  held_.assign(bytes.substr(bytes.size() - tail));
  bytes.remove_suffix(tail);
  noteMargins(bytes);
  std::string scratch;
  bytes = skipScrolledOff(bytes, scratch);
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void VTerminal::noteSequence(std::string_view params, char final) {
  if (final == 'h' && !params.empty() && params[0] == '?' &&
      params.find("69") != std::string_view::npos) {
    margins_ = true;
  } else if (final == 'r' && (params.empty() || params[0] != '?')) {
    // Only "ESC [ r" and "ESC [ 1 ; rows r" give the whole screen back.
    const std::size_t semi = params.find(';');
    const std::string_view top = params.substr(0, semi);
    const std::string_view bottom =
        semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const bool whole_top = top.empty() || top == "1" || top == "0";
    int last = 0;
    const auto [ptr, ec] = std::from_chars(bottom.data(), bottom.data() + bottom.size(), last);
    const bool whole_bottom =
        bottom.empty() ||
        (ec == std::errc() && ptr == bottom.data() + bottom.size() && (last == 0 || last >= rows_));
    margins_ = !(whole_top && whole_bottom);
    // libvterm keeps a given bottom as the screen's last row, so a screen
    // that grows later has a region again.
    fixed_bottom_ = !margins_ && !bottom.empty() && last != 0;
  }
}

std::size_t VTerminal::finishHeldSequence(std::string_view bytes) {
  std::size_t i = 0;
  if (margin_tail_ == "\x1b") {
    if (bytes.empty() || bytes[0] != '[') {
      if (!bytes.empty()) margin_tail_.clear();
      return 0;
    }
    margin_tail_ += '[';
    i = 1;
  }
  const std::size_t params = i;
  while (i < bytes.size() && isParamByte(bytes[i])) ++i;
  if (i == bytes.size()) {
    margin_tail_.append(bytes.substr(params));
    if (margin_tail_.size() > kMaxHeldSequence) margin_tail_.clear();
    return i;
  }
  margin_tail_.append(bytes.substr(params, i - params));
  noteSequence(std::string_view(margin_tail_).substr(2), bytes[i]);
  margin_tail_.clear();
  // The final byte may begin the next sequence itself.
  return i;
}

void VTerminal::noteMargins(std::string_view bytes) {
  std::size_t from = margin_tail_.empty() ? 0 : finishHeldSequence(bytes);
  for (std::size_t at = bytes.find("\x1b[", from); at != std::string_view::npos;
       at = bytes.find("\x1b[", at + 1)) {
    std::size_t end = at + 2;
    while (end < bytes.size() && isParamByte(bytes[end])) ++end;
    if (end == bytes.size()) {
      if (end - at <= kMaxHeldSequence) margin_tail_.assign(bytes.substr(at));
      return;
    }
    noteSequence(bytes.substr(at + 2, end - at - 2), bytes[end]);
  }
  if (!bytes.empty() && bytes.back() == '\x1b') margin_tail_ = "\x1b";
}

std::string_view VTerminal::skipScrolledOff(std::string_view bytes, std::string& scratch) const {
  if (margins_) return bytes;
  // The line feed that ends the skippable part: the one before the last
  // `rows` line feeds.
  std::size_t cut = bytes.size();
  for (int seen = 0; seen <= rows_;) {
    cut = cut == 0 ? std::string_view::npos : bytes.rfind('\n', cut - 1);
    if (cut == std::string_view::npos) return bytes;
    ++seen;
  }
  // It must have at least `rows` line feeds of its own (so the cursor has
  // reached the bottom row), end at the start of a line, and hold nothing
  // but printable text, tabs and backspaces.
  if (cut == 0 || bytes[cut - 1] != '\r') return bytes;
  int feeds = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      ++feeds;
    } else if (c < 0x20 ? c != '\r' && c != '\t' && c != '\b' : c == 0x7F) {
      return bytes;
    } else if (c == 0xC2 && i + 1 < cut && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
      return bytes;  // a C1 control
    }
  }
  if (feeds < rows_) return bytes;
  scratch = "\x1b[" + std::to_string(rows_) + ";1H";
  scratch.append(bytes.substr(cut + 1));
  return scratch;
}

void VTerminal::resize(int cols, int rows) {
  cols_ = std::max(cols, 1);
  if (std::max(rows, 1) > rows_ && fixed_bottom_) margins_ = true;
  rows_ = std::max(rows, 1);
  vterm_set_size(vt_, rows_, cols_);
  vterm_screen_flush_damage(screen_);
}

VTCursor VTerminal::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {.col = pos.col, .row = pos.row, .visible = cursor_visible_};
}

VTCell VTerminal::cell(int col, int row) const {
  VTCell out;
  if (col < 0 || row < 0 || col >= cols_ || row >= rows_) return out;
  VTermScreenCell c{};
  if (vterm_screen_get_cell(screen_, VTermPos{.row = row, .col = col}, &c) == 0) return out;
  if (c.chars[0] == 0xFFFFFFFFu) {
    out.width = 0;
  } else {
    std::string raw;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
      base::appendRune(raw, c.chars[i]);
    // A control or bidirectional control the screen kept as a character
    // (or as a mark on one) must not reach the real terminal.
    out.text = base::sanitizeNodeText(raw);
    out.width = c.width;
  }
  out.bold = c.attrs.bold != 0;
  out.underline = c.attrs.underline != 0;
  out.italic = c.attrs.italic != 0;
  out.reverse = c.attrs.reverse != 0;
  out.fg = toColor(c.fg);
  out.bg = toColor(c.bg);
  return out;
}

void VTerminal::key(VTKey k, VTMods mods) {
  vterm_keyboard_key(vt_, toVTermKey(k), toVTermMods(mods));
}

void VTerminal::character(char32_t c, VTMods mods) {
  vterm_keyboard_unichar(vt_, static_cast<std::uint32_t>(c), toVTermMods(mods));
}

void VTerminal::paste(std::string_view text) {
  vterm_keyboard_start_paste(vt_);
  out_.append(text);
  vterm_keyboard_end_paste(vt_);
}

std::string VTerminal::takeOutput() {
  std::string out;
  out.swap(out_);
  return out;
}

}  // namespace tarvik::tui

/*
 * Translates one key press into bytes for the remote terminal, writing plain characters and
 * control letters itself and leaving named keys and pastes to the emulator, whose output is then
 * collected.
 */
#include "monitor/ssh_keys.h"

#include <optional>

namespace tarvik::monitor {

namespace {

std::optional<tui::VTKey> namedKey(tui::KeyKind kind) {
  using K = tui::KeyKind;
  using V = tui::VTKey;
  switch (kind) {
    case K::Enter:
      return V::Enter;
    case K::Tab:
      return V::Tab;
    case K::Backspace:
      return V::Backspace;
    case K::Esc:
      return V::Escape;
    case K::Up:
      return V::Up;
    case K::Down:
      return V::Down;
    case K::Left:
      return V::Left;
    case K::Right:
      return V::Right;
    case K::Insert:
      return V::Insert;
    case K::Delete:
      return V::Delete;
    case K::Home:
      return V::Home;
    case K::End:
      return V::End;
    case K::PgUp:
      return V::PageUp;
    case K::PgDown:
      return V::PageDown;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string keyMsgToPTY(tui::VTerminal& vt, const tui::Key& key) {
  using K = tui::KeyKind;
  // Bytes already waiting in the emulator are taken first and are returned on each path, so they
  // are neither lost nor sent after the key.
  std::string out = vt.takeOutput();
  if (key.paste) {
    vt.paste(key.runes);
    return out + vt.takeOutput();
  }
  switch (key.kind) {
    case K::Runes:
      // Alt+x gives ESC and then "x"; without characters no lone ESC is sent.
      if (key.alt && !key.runes.empty()) out += '\x1b';
      return out + key.runes;
    case K::Space:
      return out + " ";
    case K::Ctrl:
      // Maps a..z to 1..26: ctrl+c gives 'c' - 'a' + 1 = 3.
      if (key.ctrl >= 'a' && key.ctrl <= 'z') out += static_cast<char>(key.ctrl - 'a' + 1);
      return out;
    case K::ShiftTab:
      vt.key(tui::VTKey::Tab, {.shift = true});
      return out + vt.takeOutput();
    default:
      break;
  }
  auto named = namedKey(key.kind);
  if (!named || key.shift || key.ctrl_held) return out;
  vt.key(*named);
  return out + vt.takeOutput();
}

}  // namespace tarvik::monitor

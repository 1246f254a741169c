// Keys read from the terminal and the decoder that turns input bytes into
// them. The decoder is a pure state machine (no I/O, no clock): the program
// loop feeds it what it reads and calls flush() when no byte followed a
// partial sequence within a short wait, so a lone ESC is told apart from
// alt+key and from the start of an escape sequence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::tui {

enum class KeyKind {
  Runes,  // typed (or pasted) characters, in Key::runes
  Space,
  Ctrl,  // ctrl and a letter or sign, in Key::ctrl
  Enter,
  Esc,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
};

struct Key {
  KeyKind kind = KeyKind::Runes;
  std::string runes;  // the characters of Runes (" " for Space)
  char ctrl = 0;      // for Ctrl: 'a'..'z', '@', '\\', ']', '^', '_'
  bool alt = false;
  bool shift = false;      // with a named key: shift held (from a modifier code)
  bool ctrl_held = false;  // with a named key: ctrl held (from a modifier code)
  bool paste = false;      // one bracketed paste, whole, as Runes

  // The text form the dashboard matches: "alt+" when alt is held, "ctrl+"
  // and the letter or sign for control keys, the key's name ("enter", "esc",
  // "tab", "shift+tab", "backspace", "delete", "insert", "up", "down",
  // "left", "right", "home", "end", "pgup", "pgdown"; modifiers as
  // "ctrl+shift+up"), " " for the space bar, typed characters as themselves;
  // a paste has no name (""), so it matches no key binding and reaches an
  // input only as its text.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] bool isCtrl(char c) const { return kind == KeyKind::Ctrl && ctrl == c; }
  friend bool operator==(const Key&, const Key&) = default;
};

class KeyDecoder {
 public:
  // Decodes as much of the buffered input as is complete. A partial escape
  // sequence, a lone ESC and a UTF-8 character split across reads stay
  // buffered until more bytes come or flush() is called. Bytes of a
  // bracketed paste are gathered into one Key, however many reads it takes.
  [[nodiscard]] std::vector<Key> feed(std::string_view bytes);
  // Whether bytes wait for more input (the caller then waits a short time
  // and calls flush() if nothing more arrives).
  [[nodiscard]] bool pending() const { return !buffer_.empty() && !in_paste_; }
  // Decodes what is buffered as it stands: a lone ESC becomes esc, a
  // partial sequence alt and its characters, a split character U+FFFD.
  [[nodiscard]] std::vector<Key> flush();

 private:
  void decode(std::vector<Key>& out, bool final);

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace tarvik::tui

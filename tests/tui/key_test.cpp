/*
 * Feeds raw terminal bytes to KeyDecoder and checks the keys that come out. feed() returns the
 * keys that are certain so far and holds back a beginning that could still grow; flush() settles
 * what is held once no more input follows. Tests of single keys go through decodeAll(), which does
 * both, while tests of split input and pastes drive one decoder by hand, because its state between
 * calls is what they examine.
 */
#include "tui/key.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::tui {
namespace {

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(k.name());
  return out;
}

// Everything decoded from the bytes, with a flush at the end as the loop
// does once no more input follows.
std::vector<Key> decodeAll(std::string_view bytes) {
  // A fresh decoder for each call, so no bytes left over from one case can join the next.
  KeyDecoder d;
  std::vector<Key> keys = d.feed(bytes);
  for (Key& k : d.flush()) keys.push_back(std::move(k));
  return keys;
}

TEST(KeyDecoderTest, NamesOfTheBytesTerminalsSend) {
  struct Case {
    std::string_view bytes;
    std::string_view name;
  };
  // In the CSI forms the modifier is 1 plus a sum of shift 1, alt 2, ctrl 4 and meta 8: 4 = 1 + 1
  // + 2 is alt+shift, and 9 = 1 + 8 is meta, which is named alt here. The NUL byte needs an
  // explicit length, as a view made from the bare literal would be empty. Beginnings that never
  // complete, such as ESC [, become alt plus the character at the flush.
  const Case cases[] = {
      {"q", "q"},
      {" ", " "},
      {"\r", "enter"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x1b", "esc"},
      {"\x01", "ctrl+a"},
      {"\x17", "ctrl+w"},
      {std::string_view("\0", 1), "ctrl+@"},
      {"\x1d", "ctrl+]"},
      {"\x1c", "ctrl+\\"},
      {"\x1f", "ctrl+_"},
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1bOA", "up"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1bOH", "home"},
      {"\x1b[1~", "home"},
      {"\x1b[4~", "end"},
      {"\x1b[2~", "insert"},
      {"\x1b[3~", "delete"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b[1;3A", "alt+up"},
      {"\x1b[1;4A", "alt+shift+up"},
      {"\x1b[1;2B", "shift+down"},
      {"\x1b[1;5C", "ctrl+right"},
      {"\x1b[1;9D", "alt+left"},
      {"\x1b\x1b[A", "alt+up"},
      {"\x1b[5;3~", "alt+pgup"},
      {"\x1b[6;3~", "alt+pgdown"},
      {"\x1b[3;5~", "ctrl+delete"},
      {"\x1bx", "alt+x"},
      {"\x1b\r", "alt+enter"},
      {"\x1b\x7f", "alt+backspace"},
      {"\x1b\x02", "alt+ctrl+b"},
      {"\x1b\x1b", "alt+esc"},
      {"\x1b ", "alt+ "},
      {"ä", "ä"},
      {"中", "中"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x1b[", "alt+["},
      {"\x1bO", "alt+O"},
  };
  for (const Case& c : cases) {
    std::vector<Key> keys = decodeAll(c.bytes);
    // Must stop the test on a mismatch, because keys[0] is read next.
    ASSERT_EQ(keys.size(), 1u) << c.name;
    EXPECT_EQ(keys[0].name(), c.name);
  }
}

TEST(KeyDecoderTest, KindsAndFlags) {
  // A control byte is the character's code with the upper bits cleared: ']' is 0x5d, which gives
  // 0x1d.
  Key ctrl = decodeAll("\x1d")[0];
  EXPECT_EQ(ctrl.kind, KeyKind::Ctrl);
  EXPECT_TRUE(ctrl.isCtrl(']'));
  Key alt_ctrl = decodeAll("\x1b\x1d")[0];
  // isCtrl() still holds with alt pressed, so code that wants the plain combination has to look at
  // alt as well.
  EXPECT_TRUE(alt_ctrl.isCtrl(']'));
  EXPECT_TRUE(alt_ctrl.alt);
  Key space = decodeAll(" ")[0];
  EXPECT_EQ(space.kind, KeyKind::Space);
  EXPECT_EQ(space.runes, " ");
  Key typed = decodeAll("\x1bz")[0];
  EXPECT_EQ(typed.kind, KeyKind::Runes);
  EXPECT_EQ(typed.runes, "z");
  EXPECT_TRUE(typed.alt);
  EXPECT_FALSE(typed.paste);
}

TEST(KeyDecoderTest, OneKeyPerCharacterAndSequencesInARow) {
  EXPECT_EQ(names(decodeAll("ab\x1b[A\x1b[1;3Bc\r")),
            (std::vector<std::string>{"a", "b", "up", "alt+down", "c", "enter"}));
  // Unknown sequences (function keys, focus reports) are dropped whole.
  EXPECT_EQ(names(decodeAll("\x1b[15~x\x1b[Iy\x1bOPz")), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(KeyDecoderTest, LoneEscWaitsForTheFlush) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  // pending() tells the caller that a flush is worth a timeout: ESC may be the key itself or the
  // start of something longer.
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(names(d.flush()), (std::vector<std::string>{"esc"}));
  EXPECT_FALSE(d.pending());
  // The same ESC followed in time by a letter is alt+letter.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(names(d.feed("f")), (std::vector<std::string>{"alt+f"}));
}

TEST(KeyDecoderTest, SequencesAndCharactersSplitAcrossReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[1;").empty());
  EXPECT_EQ(names(d.feed("3A")), (std::vector<std::string>{"alt+up"}));
  // The three bytes of 中 arrive one at a time, and nothing may come out before the last.
  EXPECT_TRUE(d.feed("\xe4").empty());
  EXPECT_TRUE(d.feed("\xb8").empty());
  EXPECT_EQ(names(d.feed("\xad")), (std::vector<std::string>{"中"}));
  EXPECT_TRUE(d.feed("\xc3").empty());
  // A character cut off for good comes out as U+FFFD.
  EXPECT_EQ(names(d.flush()), (std::vector<std::string>{"\xef\xbf\xbd"}));
}

TEST(KeyDecoderTest, BracketedPasteIsOneKey) {
  KeyDecoder d;
  // The x before the paste is delivered at once. The carriage return and ESC [A after the start
  // marker are pasted text and must not turn into enter and up.
  std::vector<Key> keys = d.feed("x\x1b[200~hello\r\x1b[A wor");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name(), "x");
  EXPECT_FALSE(d.pending());  // a paste waits for its end, not for a timeout
  // A flush in the middle of a paste neither delivers the part received nor ends the paste; the
  // text continues with "ld" below.
  EXPECT_TRUE(d.flush().empty());
  // The end marker is cut in two here, so "\x1b[20" has to be held back rather than added to the
  // text.
  EXPECT_TRUE(d.feed("ld\x1b[20").empty());
  keys = d.feed("1~y");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kind, KeyKind::Runes);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_EQ(keys[0].runes, "hello\r\x1b[A world");
  EXPECT_EQ(keys[0].name(), "");  // text, never a key
  EXPECT_EQ(keys[1].name(), "y");
  EXPECT_FALSE(keys[1].paste);
}

TEST(KeyDecoderTest, LargePasteAcrossManyReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~").empty());
  std::string chunk(4096, 'p');
  // 64 chunks of 4096 bytes have to come out as a single key of 262144 bytes, with nothing
  // delivered early.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(d.feed(chunk).empty());
  std::vector<Key> keys = d.feed("\x1b[201~");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].runes.size(), 64u * 4096u);
}

// Without the empty name, a pasted "q" would look like the q key to code that compares names.
TEST(KeyDecoderTest, OneCharacterPasteHasNoKeyName) {
  KeyDecoder d;
  std::vector<Key> keys = d.feed("\x1b[200~q\x1b[201~");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_EQ(keys[0].runes, "q");
  EXPECT_EQ(keys[0].name(), "");
}

}  // namespace
}  // namespace tarvik::tui

#include "tui/vterm.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/quote.h"

namespace tarvik::tui {
namespace {

std::string rowText(const VTerminal& vt, int row) {
  std::string out;
  for (int c = 0; c < vt.cols(); ++c) {
    VTCell cell = vt.cell(c, row);
    if (cell.width == 0) continue;
    out += cell.text.empty() ? " " : cell.text;
  }
  return out;
}

TEST(VTerminalTest, CellsColoursAndAttributes) {
  VTerminal vt(10, 3);
  vt.write("a\x1b[31mb\x1b[38;5;200mc\x1b[38;2;18;52;86md\x1b[0;1;4;7me\x1b[48;2;0;0;5mf");
  const struct {
    int col;
    VTCell want;
  } cases[] = {
      {0, {.text = "a"}},
      {1, {.text = "b", .fg = 1}},
      {2, {.text = "c", .fg = 200}},
      {3, {.text = "d", .fg = 0x123456}},
      {4, {.text = "e", .bold = true, .underline = true, .reverse = true}},
      // A 24-bit colour below 0x100 must not read as a palette index.
      {5, {.text = "f", .bold = true, .underline = true, .reverse = true, .bg = 0x000105}},
      {6, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vt.cell(c.col, 0), c.want) << c.col;
  EXPECT_EQ(vt.cell(10, 0), VTCell{});
  EXPECT_EQ(vt.cell(-1, 0), VTCell{});
}

// A cursor restored that was never saved gives the defaults back, as a
// terminal does: what is drawn or erased after it has the terminal's own
// colours, not an explicit black on black.
TEST(VTerminalTest, ACursorRestoredUnsavedKeepsTheDefaultColours) {
  const char* const lines[] = {
      "\0338x",        // ESC 8
      "\033[?1049lx",  // leaving an alternate screen never entered
      "\033[?1048lx",
      "\033#8\0338\033[H\033[2Jx",  // alignment pattern, restore, clear
      "\033c\0338x",                // after a full reset
      "\033[!p\0338x",              // after a soft reset
  };
  for (const char* line : lines) {
    VTerminal vt(6, 2);
    vt.write(line);
    for (int row = 0; row < vt.rows(); ++row) {
      for (int col = 0; col < vt.cols(); ++col) {
        const VTCell cell = vt.cell(col, row);
        EXPECT_EQ(cell.fg, kVTDefaultFg) << base::quote(line) << " " << col << "," << row;
        EXPECT_EQ(cell.bg, kVTDefaultBg) << base::quote(line) << " " << col << "," << row;
      }
    }
  }
  // A cursor that was saved is restored with its own pen.
  VTerminal vt(6, 2);
  vt.write("\033[31m\0337\033[0m\0338x");
  EXPECT_EQ(vt.cell(0, 0).fg, 1u);
}

TEST(VTerminalTest, CursorPositionVisibilityAndResize) {
  VTerminal vt(20, 5);
  vt.write("ab\r\ncd");
  VTCursor cur = vt.cursor();
  EXPECT_EQ(cur.col, 2);
  EXPECT_EQ(cur.row, 1);
  EXPECT_TRUE(cur.visible);
  vt.write("\x1b[?25l");
  EXPECT_FALSE(vt.cursor().visible);
  vt.resize(30, 8);
  EXPECT_EQ(vt.cols(), 30);
  EXPECT_EQ(vt.rows(), 8);
  EXPECT_EQ(rowText(vt, 0).substr(0, 2), "ab");
  VTerminal tiny(0, -3);
  EXPECT_EQ(tiny.cols(), 1);
  EXPECT_EQ(tiny.rows(), 1);
}

// The screen may keep a bidirectional control as a character or a mark on
// one; a cell never hands it on.
TEST(VTerminalTest, CellsHoldNoBidirectionalControls) {
  VTerminal vt(10, 1);
  vt.write("a\u202eb\u2066c\u2069\u202ad");
  for (int col = 0; col < vt.cols(); ++col) {
    const std::string text = vt.cell(col, 0).text;
    for (std::string_view bad : {"\u202e", "\u2066", "\u2069", "\u202a"})
      EXPECT_EQ(text.find(bad), std::string::npos) << col << " " << base::quote(text);
  }
  // One the screen gave a column of its own shows as a blank.
  std::string letters = rowText(vt, 0);
  std::erase(letters, ' ');
  EXPECT_EQ(letters, "abcd");
}

TEST(VTerminalTest, WideCharactersAndSplitUtf8) {
  VTerminal vt(10, 2);
  vt.write("\xe4\xb8");  // the first two bytes of 中
  vt.write(
      "\xad"
      "x");
  EXPECT_EQ(vt.cell(0, 0).text, "中");
  EXPECT_EQ(vt.cell(0, 0).width, 2);
  EXPECT_EQ(vt.cell(1, 0).width, 0);
  EXPECT_EQ(vt.cell(2, 0).text, "x");
  EXPECT_EQ(rowText(vt, 0), "中x       ");

  const struct {
    std::string_view bytes;
    std::size_t tail;
  } tails[] = {{"", 0},          {"abc", 0},      {"\xc3", 1},         {"\xc3\xa9", 0},
               {"a\xe4\xb8", 2}, {"\xf0\x9f", 2}, {"\xf0\x9f\x98", 3}, {"\xf0\x9f\x98\x80", 0},
               {"\x80", 0}};
  for (const auto& t : tails) EXPECT_EQ(incompleteUtf8Tail(t.bytes), t.tail) << t.bytes.size();
}

TEST(VTerminalTest, RepliesAndKeysFollowTheModes) {
  VTerminal vt(20, 5);
  vt.write("\x1b[6n");  // cursor position report
  EXPECT_EQ(vt.takeOutput(), "\x1b[1;1R");
  EXPECT_EQ(vt.takeOutput(), "");

  vt.key(VTKey::Up);
  EXPECT_EQ(vt.takeOutput(), "\x1b[A");
  vt.write("\x1b[?1h");  // application cursor keys
  vt.key(VTKey::Up);
  EXPECT_EQ(vt.takeOutput(), "\x1bOA");

  vt.paste("a\rb");
  EXPECT_EQ(vt.takeOutput(), "a\rb");
  vt.write("\x1b[?2004h");
  vt.paste("a\rb");
  EXPECT_EQ(vt.takeOutput(), "\x1b[200~a\rb\x1b[201~");
}

// Text that scrolls off within one write is not drawn, and the screen ends
// up as if it had been: the same output in pieces too small for that is the
// reference.
TEST(VTerminalTest, OneLargeWriteEndsLikeManySmallOnes) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\t|\r\n";
  const std::string colour = "\x1b[44m";
  const struct {
    std::string name, before, text;
  } cases[] = {
      {"plain", "old\r\n", lines + "tail"},
      {"cursor high up", "\x1b[2J\x1b[1;1Hx\x1b[5;3Hy", lines},
      {"coloured pen", colour, lines + "\x1b[0mend"},
      {"escapes inside", "", "a\x1b[31mb\r\n" + lines},
      {"no line start", "", "x\n" + lines},
      {"scroll region", "\x1b[2;4r\x1b[9;1H", lines},
      {"region given back", "\x1b[2;4r\x1b[r", lines},
      {"wide and wrapping", "", std::string(30, 'w') + "中\r\n" + lines + lines},
  };
  for (const auto& c : cases) {
    VTerminal whole(12, 5), pieces(12, 5);
    whole.write(c.before);
    pieces.write(c.before);
    whole.write(c.text);
    for (std::size_t at = 0; at < c.text.size(); at += 8) pieces.write(c.text.substr(at, 8));
    for (int r = 0; r < 5; ++r) {
      for (int col = 0; col < 12; ++col)
        EXPECT_EQ(whole.cell(col, r), pieces.cell(col, r)) << c.name;
    }
    EXPECT_EQ(whole.cursor().col, pieces.cursor().col) << c.name;
    EXPECT_EQ(whole.cursor().row, pieces.cursor().row) << c.name;
  }
}

// A scroll region or side margins set by a sequence that two or three
// writes cut apart still keep a later large write from being skipped.
TEST(VTerminalTest, MarginSequencesSplitAcrossWrites) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\r\n";
  const std::string sequences[] = {"\x1b[2;4r", "\x1b[?69h\x1b[3;8s"};
  // A screen full of marks that only the region's or margins' own scrolling
  // leaves standing, the cursor inside them.
  std::string before;
  for (int r = 1; r <= 5; ++r) before += "\x1b[" + std::to_string(r) + ";1H" + std::string(12, 'x');
  before += "\x1b[4;3H";
  for (const std::string& seq : sequences) {
    VTerminal reference(12, 5);
    reference.write(seq + before);
    for (std::size_t at = 0; at < lines.size(); at += 8) reference.write(lines.substr(at, 8));
    // Every cut into two writes, then a cut into three.
    std::vector<std::vector<std::string>> splits;
    for (std::size_t k = 1; k < seq.size(); ++k)
      splits.push_back({seq.substr(0, k), seq.substr(k) + before, lines});
    splits.push_back({seq.substr(0, 1), seq.substr(1, 3), seq.substr(4) + before, lines});
    for (const auto& writes : splits) {
      VTerminal vt(12, 5);
      for (const std::string& w : writes) vt.write(w);
      const std::string name = base::quote(writes[0]);
      for (int r = 0; r < 5; ++r) {
        for (int col = 0; col < 12; ++col)
          EXPECT_EQ(vt.cell(col, r), reference.cell(col, r)) << name << " row " << r;
      }
      EXPECT_EQ(vt.cursor().row, reference.cursor().row) << name;
    }
  }
}

// A region whose bottom lies below the screen covers the whole screen,
// but only up to the rows it had: after the screen grows it is a region
// of its own, and a large write is drawn in full.
TEST(VTerminalTest, RegionBelowTheScreenAfterTheScreenGrows) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\r\n";
  std::string marks;
  for (int r = 1; r <= 10; ++r) marks += "\x1b[" + std::to_string(r) + ";1H" + std::string(12, 'x');
  marks += "\x1b[5;3H";
  VTerminal whole(12, 5), pieces(12, 5);
  for (VTerminal* vt : {&whole, &pieces}) {
    vt->write("\x1b[1;9r");
    vt->resize(12, 10);
    vt->write(marks);
  }
  whole.write(lines);
  for (std::size_t at = 0; at < lines.size(); at += 8) pieces.write(lines.substr(at, 8));
  for (int r = 0; r < 10; ++r) {
    for (int col = 0; col < 12; ++col) EXPECT_EQ(whole.cell(col, r), pieces.cell(col, r)) << r;
  }
  EXPECT_EQ(whole.cursor().row, pieces.cursor().row);
}

}  // namespace
}  // namespace tarvik::tui

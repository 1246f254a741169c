#include "tui/renderer.h"

#include <gtest/gtest.h>

#include "tui/measure.h"

namespace tarvik::tui {
namespace {

TEST(RendererFitLineTest, ExactWidth) {
  struct Case {
    const char* name;
    std::string_view line;
    int width;
    std::string_view out;
  };
  const Case cases[] = {
      {"padded", "ab", 4,
       "\x1b[0m"
       "ab  "},
      {"cut", "abcdef", 3,
       "\x1b[0m"
       "abc"},
      {"styled", "\x1b[1mab\x1b[0m", 3, "\x1b[0m\x1b[1mab\x1b[0m\x1b[0m "},
      {"wide cut becomes a space", "a中", 2,
       "\x1b[0m"
       "a \x1b[0m"},
      {"tab and controls", "a\tb\x07\r", 4,
       "\x1b[0m"
       "a b\x1b[0m "},
      {"lone esc dropped",
       "a\x1b"
       "cb",
       3,
       "\x1b[0m"
       "acb\x1b[0m"},
      {"combining kept", "e\xcc\x81", 2,
       "\x1b[0m"
       "e\xcc\x81\x1b[0m "},
      // What the output gate drops no cell draws: the bidirectional
      // embeddings, overrides and isolates, C1 controls and DEL.
      {"bidi override dropped", "X\u202eR", 3, "\x1b[0mXR\x1b[0m "},
      {"bidi embeddings and isolates dropped", "\u202a\u202ba\u202c\u202d\u2066\u2067\u2068b\u2069", 2,
       "\x1b[0mab\x1b[0m"},
      {"C1 and DEL dropped", "a\u0085\u009b2Jb\x7f", 4, "\x1b[0ma2Jb\x1b[0m"},
      // An emoji sequence is one character of two columns, as terminals draw it.
      {"joiner in an emoji sequence kept", "\U0001F468\u200d\U0001F4BB", 4,
       "\x1b[0m\U0001F468\u200d\U0001F4BB\x1b[0m  "},
  };
  for (const Case& c : cases) EXPECT_EQ(Renderer::fitLine(c.line, c.width), c.out) << c.name;
}

// Without colour an SGR keeps only its other attributes; a background
// is reverse video instead; a sequence of colours alone goes.
TEST(RendererFitLineTest, WithoutColour) {
  struct Case {
    const char* name;
    std::string_view line;
    std::string_view out;
  };
  const Case cases[] = {
      {"24-bit foreground", "\x1b[38;2;230;230;230ma\x1b[0m", "\x1b[0ma\x1b[0m\x1b[0m "},
      {"bold kept", "\x1b[1;38;2;255;255;255ma", "\x1b[0m\x1b[1ma\x1b[0m "},
      {"background is reverse", "\x1b[1;48;2;58;58;58ma", "\x1b[0m\x1b[1;7ma\x1b[0m "},
      {"indexed and basic colours", "\x1b[0;4;38;5;1;41;97ma", "\x1b[0m\x1b[0;4;7ma\x1b[0m "},
      {"colon form", "\x1b[38:2::1:2:3;7ma", "\x1b[0m\x1b[7ma\x1b[0m "},
      {"defaults and underline colour", "\x1b[39;49;58;5;3;59ma", "\x1b[0ma\x1b[0m "},
      {"reset kept", "a\x1b[mb", "\x1b[0ma\x1b[mb\x1b[0m"},
      {"other sequences kept", "\x1b[2Ka", "\x1b[0m\x1b[2Ka\x1b[0m "},
  };
  for (const Case& c : cases) EXPECT_EQ(Renderer::fitLine(c.line, 2, false), c.out) << c.name;
  EXPECT_EQ(Renderer::fitLine("\x1b[38;2;1;2;3ma", 2), "\x1b[0m\x1b[38;2;1;2;3ma\x1b[0m ");

  Renderer plain(false);
  plain.resize(2, 1);
  EXPECT_EQ(plain.frame("\x1b[31mab"), "\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0mab\x1b[0m");
}

TEST(RendererTest, WholeFrameFirstThenOnlyChangedLines) {
  Renderer r;
  r.resize(4, 3);
  const std::string first = r.frame("ab\ncd\nef\nextra line");
  EXPECT_EQ(first,
            "\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0m"
            "ab  \x1b[2;1H\x1b[0m"
            "cd  \x1b[3;1H\x1b[0m"
            "ef  ");
  EXPECT_EQ(r.frame("ab\ncd\nef"), "");
  EXPECT_EQ(r.frame("ab\nCD\nef"),
            "\x1b[2;1H\x1b[0m"
            "CD  ");
  // Missing lines are drawn empty.
  EXPECT_EQ(r.frame("ab"), "\x1b[2;1H\x1b[0m    \x1b[3;1H\x1b[0m    ");
}

TEST(RendererTest, TheSameFrameAgainWritesNothing) {
  Renderer r;
  r.resize(3, 2);
  const std::string first = r.frame("ab\ncd");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(r.frame("ab\ncd"), "");
  EXPECT_EQ(r.frame("ab\nce"), "\x1b[2;1H\x1b[0mce ");
  EXPECT_EQ(r.frame("ab\nce"), "");
  r.invalidate();
  EXPECT_EQ(r.frame("ab\nce"), "\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0mab \x1b[2;1H\x1b[0mce ");
  r.resize(3, 2);
  EXPECT_FALSE(r.frame("ab\nce").empty());
}

// Of a changed line only the words that changed are written, each run of
// them placed by a cursor move and drawn in the attributes in force there,
// as long as that is at most half the bytes of the whole line.
TEST(RendererTest, AChangeWritesOnlyItsWords) {
  const std::string_view first = "cpu \x1b[1m12%\x1b[0m load 0.50 up 3d";
  const struct {
    const char* name;
    std::string_view next;
    std::string out;
  } cases[] = {
      {"the same line", first, ""},
      {"in a bold run", "cpu \x1b[1m47%\x1b[0m load 0.50 up 3d", "\x1b[1;5H\x1b[0m\x1b[1m47%\x1b[0m"},
      {"two words apart", "cpu \x1b[1m47%\x1b[0m load 0.75 up 3d",
       "\x1b[1;5H\x1b[0m\x1b[1m47%\x1b[0m\x1b[1;14H\x1b[0m0.75"},
      {"words four columns apart in one run", "cpu \x1b[1m10%\x1b[0m Load 0.50 up 3d",
       "\x1b[1;5H\x1b[0m\x1b[1m10%\x1b[0m Load"},
      {"attributes changed alone", "cpu \x1b[4m12%\x1b[0m load 0.50 up 3d",
       "\x1b[1;5H\x1b[0m\x1b[4m12%\x1b[0m"},
      {"a wide character over two", "cpu \x1b[1m12%\x1b[0m 中ad 0.50 up 3d",
       "\x1b[1;9H\x1b[0m中ad"},
      {"a sequence other than SGR: the whole line", "cpu \x1b[1m12%\x1b[0m load 0.50 up 3d\x1b[2K",
       "\x1b[1;1H\x1b[0mcpu \x1b[1m12%\x1b[0m load 0.50 up 3d\x1b[2K\x1b[0m" + std::string(37, ' ')},
  };
  for (const auto& c : cases) {
    Renderer r;
    r.resize(60, 1);
    (void)r.frame(first);
    EXPECT_EQ(r.frame(c.next), c.out) << c.name;
    EXPECT_EQ(r.frame(c.next), "") << c.name << ", again";
  }
  // What a run wrote is what the next change is measured against.
  Renderer r;
  r.resize(60, 1);
  (void)r.frame(first);
  (void)r.frame("cpu \x1b[1m47%\x1b[0m load 0.50 up 3d");
  EXPECT_EQ(r.frame("cpu \x1b[1m47%\x1b[0m load 0.50 up 4d"), "\x1b[1;22H\x1b[0m4d");
}

TEST(RendererTest, ResizeRedrawsEverything) {
  Renderer r;
  r.resize(2, 1);
  static_cast<void>(r.frame("x"));
  r.resize(3, 2);
  EXPECT_EQ(r.frame("x"),
            "\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0m"
            "x  \x1b[2;1H\x1b[0m   ");
  r.invalidate();
  EXPECT_FALSE(r.frame("x").empty());
}

}  // namespace
}  // namespace tarvik::tui

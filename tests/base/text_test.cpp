/*
 * Feeds the UTF-8 helpers well-formed, malformed and borderline text and compares exact bytes.
 * decodeRune sets the rule the other tests echo: a malformed sequence gives kRuneError and uses up
 * one byte. Counting, case mapping and folding therefore treat each bad byte as one U+FFFD, while
 * trimSpace passes bad bytes through unchanged. White space is the Unicode set for isSpace and
 * trimSpace, but the ASCII blanks alone for asciiFields.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvik::base {
namespace {

TEST(DecodeRuneTest, DecodesValidAndRejectsMalformedSequences) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t size;
  };
  // A size of 0 marks empty input, and a size of 1 with kRuneError marks a bad byte, so a caller
  // that advances by size moves on through any non-empty text. Even a four-byte sequence past
  // U+10FFFF is given up one byte at a time.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9!", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"", kRuneError, 0},
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong '/'
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xe2\x82z", kRuneError, 1},
  };
  for (const auto& c : cases) {
    // Starts at a value no row expects, so a call that failed to set the size would be caught.
    std::size_t size = 99;
    EXPECT_EQ(decodeRune(c.text, size), c.rune) << testing::PrintToString(c.text);
    EXPECT_EQ(size, c.size) << testing::PrintToString(c.text);
  }
}

TEST(AppendRuneTest, EncodesAndReplacesInvalidRunes) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  // Surrogates and values past U+10FFFF have no UTF-8 form and come out as U+FFFD, the bytes EF BF
  // BD.
  const Case cases[] = {
      {U'A', "A"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the rune is appended and the existing text is kept.
    std::string out = "x";
    appendRune(out, c.rune);
    EXPECT_EQ(out, "x" + std::string(c.want)) << static_cast<unsigned>(c.rune);
  }
}

TEST(ValidUtf8Test, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("plain ascii text, longer than eight bytes"));
  EXPECT_TRUE(validUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("abc\xff"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(validUtf8("ends mid-rune \xe2\x82"));
}

TEST(IsSpaceTest, MatchesUnicodeWhiteSpace) {
  // U+2000 and U+200A are the two ends of a run of space characters.
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isSpace(r)) << static_cast<unsigned>(r);
  }
  // U+001C-U+001F, U+180E and U+200B are not white space although some
  // classifications once treated them so.
  for (char32_t r :
       {U'a', char32_t{0}, char32_t{0x1C}, char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(isSpace(r)) << static_cast<unsigned>(r);
  }
}

TEST(TrimSpaceTest, TrimsUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A cut-off U+3000 at the end must stay whole: "a\xe3\x80" loses nothing. In the last row the
  // complete U+3000 is trimmed, but the stray continuation bytes before it are not, although they
  // have the same value as its last two bytes.
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b \r\n", "a b"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},        // U+3000 ... U+00A0
      {"\xe2\x80\xa8 y \xe2\x80\xa9", "y"},  // U+2028, U+2029
      {" \xff ", "\xff"},
      {"a\xe3\x80", "a\xe3\x80"},  // a truncated U+3000 is not space
      {"\x80\x80\xe3\x80\x80", "\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.text), c.want) << testing::PrintToString(c.text);
  }
}

TEST(CaseMappingTest, MapsEachRuneSimply) {
  struct Case {
    std::string_view text;
    std::string_view lower;
    std::string_view upper;
  };
  // The result can differ in length from the input, so offsets into one are not valid in the
  // other: U+0130 shrinks from two bytes to the single byte i, and an invalid byte grows into the
  // three of U+FFFD.
  const Case cases[] = {
      {"HeLLo, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"\xc3\x80\xc3\xa9", "\xc3\xa0\xc3\xa9", "\xc3\x80\xc3\x89"},  // ÀÉ
      // Simple mapping: no final-sigma rule, ß has no single upper case.
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83", "\xce\xa3\xce\x91\xce\xa3"},
      {"stra\xc3\x9f"
       "e",
       "stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E"},
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},  // titlecase Dž
      {"\xc4\xb0", "i", "\xc4\xb0"},         // İ
      {"A\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "A\xef\xbf\xbd"
       "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.text), c.lower) << testing::PrintToString(c.text);
    EXPECT_EQ(toUpper(c.text), c.upper) << testing::PrintToString(c.text);
  }
}

TEST(EqualFoldTest, ComparesUnderSimpleFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // Folding can match runes of different encoded length, such as k and the three-byte Kelvin sign,
  // so unequal byte lengths do not rule out a match.
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"node-1", "NODE-1", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"k", "\xe2\x84\xaa", true},         // KELVIN SIGN
      {"S", "\xc5\xbf", true},             // LONG S
      {"\xcf\x83", "\xcf\x82", true},      // σ ς
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß ẞ
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},
      {"\xc4\xb0", "i", false},        // İ folds only to itself
      {"\xc4\xb1", "I", false},        // ı likewise
      {"@", "`", false},               // differ by 0x20 but are not letters
      {"\xff", "\xef\xbf\xbd", true},  // invalid bytes compare as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want)
        << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
    // The swapped call checks that the order of the arguments does not matter.
    EXPECT_EQ(equalFold(c.b, c.a), c.want)
        << testing::PrintToString(c.b) << " " << testing::PrintToString(c.a);
  }
}

TEST(RuneCountTest, CountsRunesAndInvalidBytes) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(runeCount("\xf0\x9f\x98\x80"), 1u);
  // One for the stray byte and one for each of the two bytes of the truncated sequence.
  EXPECT_EQ(runeCount("\xff\xe2\x82"), 3u);
}

TEST(AsciiFieldsTest, SplitsAtRunsOfAsciiBlanksOnly) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(asciiFields(""), V{});
  // Blanks at the ends and in runs make no empty fields, so a blank-only line has none.
  EXPECT_EQ(asciiFields(" \t\r\v\f "), V{});
  EXPECT_EQ(asciiFields(" 1    web-1   running \r"), (V{"1", "web-1", "running"}));
  EXPECT_EQ(asciiFields("a\tb\nc"), (V{"a", "b", "c"}));
  // No-break space is not a column separator.
  EXPECT_EQ(asciiFields("vm\xc2\xa0one shut"), (V{"vm\xc2\xa0one", "shut"}));
}

}  // namespace
}  // namespace tarvik::base

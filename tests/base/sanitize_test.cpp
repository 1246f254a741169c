/*
 * Runs byte strings through sanitizeNodeText and compares the whole result, so both what is
 * removed and what must survive are pinned. With default options the output is a single line:
 * escape sequences, control characters and bidi controls go, while tabs and line feeds turn into
 * spaces. The multi_line and keep_sgr options each relax one part of that. The same kinds of
 * characters are then fed to hasControlText and requirePlainText, which report them as errors and
 * leave the text unchanged.
 */
#include "base/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/output_gate.h"

namespace tarvik::base {
namespace {

TEST(SanitizeNodeTextTest, DropsEscapesAndControlsAndKeepsText) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split, as in "\x18" "b", because a hex escape takes in every hex digit that
  // follows and would swallow the b. The NUL row passes its length, 6, since a string_view built
  // from a plain literal would stop at the first NUL. Replacement is per invalid byte: the two
  // bytes left of a truncated sequence give two U+FFFD. A line feed that ends an OSC still counts
  // as text, so its space joins the one before it in "sh: 1:  not found".
  const Case cases[] = {
      {"plain", "nginx 1.24.0", "nginx 1.24.0"},
      {"tab and newline a space each", "a\tb\nc\n\nd", "a b c  d"},
      {"carriage return dropped", "a\r\nb", "a b"},
      {"fake table row", "nl\nFAKE-ROW   10.9.9.9   UP", "nl FAKE-ROW   10.9.9.9   UP"},
      {"right-to-left override", "ab\u202Edc", "abdc"},
      {"embeddings and overrides", "\u202Aa\u202Bb\u202Cc\u202Dd\u202E", "abcd"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"neighbours of the bidi controls kept", "\u2029\u202F\u2065\u206A",
       "\u2029\u202F\u2065\u206A"},
      {"vertical tab and form feed dropped", "a\vb\fc", "abc"},
      {"osc 52 clipboard with BEL", "x\x1b]52;c;ZXZpbA==\x07y", "xy"},
      {"osc with ST", "x\x1b]0;title\x1b\\y", "xy"},
      {"osc never closed is no string: its text stays", "x\x1b]0;title", "x0;title"},
      {"text after an unclosed osc", "sh: 1: \x1b]0;UNTERM: not found", "sh: 1: 0;UNTERM: not found"},
      {"can ends an osc", "a\x1b]0;t\x18" "b", "ab"},
      {"sub ends a dcs", "a\x1bPq\x1a" "b", "ab"},
      {"can right after the introducer", "a\x1b]\x18" "b", "ab"},
      {"line feed ends an osc", "sh: 1: \x1b]0;UNTERM\nnot found", "sh: 1:  not found"},
      {"c1 osc ended by can", "a\xc2\x9d" "0;t\x18" "b", "ab"},
      {"reset ESC c", "a\x1b" "cb", "ab"},
      {"clear screen CSI 2J", "a\x1b[2Jb", "ab"},
      {"cursor move", "a\x1b[10;20Hb", "ab"},
      {"private mode", "a\x1b[?1049hb", "ab"},
      {"sgr dropped by default", "\x1b[31mred\x1b[0m", "red"},
      {"dcs", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"apc", "a\x1b_payload\x1b\\b", "ab"},
      {"pm and sos", "a\x1b^pm\x1b\\\x1bXsos\x1b\\b", "ab"},
      {"charset selection", "a\x1b(Bb", "ab"},
      {"bel", "ding\x07", "ding"},
      {"c1 csi as UTF-8", "a\xc2\x9b" "2Jb", "ab"},
      {"c1 osc as UTF-8", "a\xc2\x9d" "0;t\xc2\x9c" "b", "ab"},
      {"c1 nel dropped", "a\xc2\x85" "b", "ab"},
      {"raw 0x9b byte is invalid UTF-8", "a\x9b" "b", "a\xef\xbf\xbd" "b"},
      {"del", "a\x7f" "b", "ab"},
      {"nul and other C0", std::string_view("a\0b\x01\x1f" "c", 6), "abc"},
      {"lone esc at end", "abc\x1b", "abc"},
      {"esc before control", "a\x1b\x01" "b", "ab"},
      {"invalid byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"overlong slash", "a\xc0\xaf" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"wide kept", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"combining kept", "e\xcc\x81", "e\xcc\x81"},
      {"emoji kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeNodeText(c.in), c.out) << c.name;
  }
}

TEST(SanitizeNodeTextTest, AStringPastItsBoundEndsAndTheTextAfterItStays) {
  // No terminator follows the DCS introducer. The kMaxControlString bytes after it are dropped as
  // its payload, and "after" is ordinary text again. This differs from a short unclosed string,
  // where just the introducer goes and the text stays.
  const std::string in = "a\x1bP" + std::string(kMaxControlString, 'x') + "after";
  EXPECT_EQ(sanitizeNodeText(in), "aafter");
}

TEST(SanitizeNodeTextTest, MultiLineKeepsLineBreaksAndTabsOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // The carriage return is dropped here as well, which is what turns CRLF into LF. A line feed
  // that cuts off an OSC ends the string and is itself kept as a line break.
  const Case cases[] = {
      {"lines and tabs kept", "a\tb\nc\n", "a\tb\nc\n"},
      {"crlf becomes lf", "a\r\nb\r\n", "a\nb\n"},
      {"escapes dropped", "x\x1b]52;c;ZXZpbA==\x07\x1b[2Jy\n", "xy\n"},
      {"c1 and bel dropped",
       "a\xc2\x9b"
       "2J\ab\n",
       "ab\n"},
      {"bidi dropped", "a\u202Eb\u2066c\n", "abc\n"},
      {"line feed ends an osc and stays", "a\x1b]0;t\nb\n", "a\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeNodeText(c.in, {.multi_line = true}), c.out) << c.name;
  }
  // Both options together: the two colour sequences and the line feed survive, while the
  // clear-screen sequence after them is still dropped.
  EXPECT_EQ(sanitizeNodeText("\x1b[31mr\x1b[0m\n\x1b[2J", {.keep_sgr = true, .multi_line = true}),
            "\x1b[31mr\x1b[0m\n");
}

TEST(SanitizeNodeTextTest, PlainTextCheckNamesTheFirstField) {
  struct Case {
    const char* name;
    std::string_view value;
    bool plain;
  };
  // Tab and newline count as control text here, although sanitizeNodeText accepts them in
  // multi-line mode. An empty value is plain.
  const Case cases[] = {
      {"plain", "web-1.example", true},
      {"wide and combining", "\xe6\x9d\xb1\xe4\xba\xac e\xcc\x81", true},
      {"empty", "", true},
      {"osc 52", "a\x1b]52;c;AA\x07", false},
      {"csi", "a\x1b[2J", false},
      {"bel", "a\ab", false},
      {"newline", "a\nb", false},
      {"tab", "a\tb", false},
      {"del", "a\x7f", false},
      {"c1", "a\xc2\x9d", false},
      {"rlo", "a\u202Eb", false},
      {"pdi", "a\u2069b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasControlText(c.value), !c.plain) << c.name;
    // Each entry pairs a value with the option name used in the message. The first entry is plain,
    // so a failure has to name the second one, "--host".
    auto st = requirePlainText({{"ok", "--name"}, {c.value, "--host"}});
    EXPECT_EQ(st.has_value(), c.plain) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "--host must not contain control characters") << c.name;
    }
  }
  // Both values are bad, and the error names the earlier entry.
  auto first = requirePlainText({{"a\nb", "--name"}, {"c\td", "--user"}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "--name must not contain control characters");
}

TEST(SanitizeNodeTextTest, PlainTextCheckRefusesLongValues) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string kLimit = "--name must be at most 256 characters";
  struct Case {
    const char* name;
    std::string value;
    std::size_t max_chars;
    std::string err;  // empty: taken
  };
  // The limit counts characters, not bytes: 256 three-byte characters are 768 bytes and still
  // pass. An invalid byte counts as one character, so 257 of them are one too many. The control
  // check outranks the length check: 300 letters and a newline are reported for the newline.
  const Case cases[] = {
      {"at the limit", repeat("a", 256), kMaxNameChars, ""},
      {"one over", repeat("a", 257), kMaxNameChars, kLimit},
      {"ten thousand", repeat("a", 10000), kMaxNameChars, kLimit},
      {"two-byte characters at the limit", repeat("\xc3\xa9", 256), kMaxNameChars, ""},
      {"two-byte characters over", repeat("\xc3\xa9", 257), kMaxNameChars, kLimit},
      {"wide characters at the limit", repeat("\xe6\x9d\xb1", 256), kMaxNameChars, ""},
      {"invalid bytes count one each", repeat("\xff", 257), kMaxNameChars, kLimit},
      {"controls are named first", repeat("a", 300) + "\n", kMaxNameChars,
       "--name must not contain control characters"},
      {"free text", repeat("a", 10000), kAnyLength, ""},
      {"a smaller limit", "abcd", 3, "--name must be at most 3 characters"},
  };
  for (const Case& c : cases) {
    // The "--host" entry leaves out its limit, which shows that the third member is optional.
    auto st = requirePlainText({{"ok", "--host"}, {c.value, "--name", c.max_chars}});
    EXPECT_EQ(st.has_value(), c.err.empty()) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

TEST(SanitizeNodeTextTest, KeepSgrKeepsColoursOnly) {
  SanitizeOptions keep{.keep_sgr = true};
  EXPECT_EQ(sanitizeNodeText("\x1b[1;31mred\x1b[0m \x1b[38:5:208mo\x1b[m", keep),
            "\x1b[1;31mred\x1b[0m \x1b[38:5:208mo\x1b[m");
  // Of four sequences just the colour is kept. The cursor mode switch ends in l and the screen
  // clear in J, so neither is SGR.
  EXPECT_EQ(sanitizeNodeText("\x1b[2J\x1b[31mx\x1b[?25l\x1b]52;c;AA\x07", keep), "\x1b[31mx");
  // A private marker makes it something other than SGR.
  EXPECT_EQ(sanitizeNodeText("\x1b[>4;2m", keep), "");
}

}  // namespace
}  // namespace tarvik::base

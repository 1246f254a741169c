#include "monitor/privacy.h"

#include <gtest/gtest.h>

#include <vector>

#include "monitor/frame.h"
#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

// n mask characters from position 0.
std::string masks(int n) { return privacyMask(std::string(static_cast<std::size_t>(n), 'x')); }

std::vector<std::string> escapesOf(std::string_view text) {
  std::vector<std::string> out;
  for (tui::SegmentReader r(text); !r.done();) {
    auto s = r.next();
    if (s.escape) out.emplace_back(s.bytes);
  }
  return out;
}

TEST(PrivacyTest, MaskByPositionKeepsWhiteSpace) {
  EXPECT_EQ(masks(6), "▚▞▓▒▚▞");
  EXPECT_EQ(privacyMask("ab cd"), "▚▞ ▒▚");
  EXPECT_EQ(privacyMask("a\tb\nc"), "▚\t▓\n▚");
  EXPECT_EQ(privacyMask("日本"), "▚▞▓▒");    // two columns each
  EXPECT_EQ(privacyMask("e\u0301x"), "▚▞");  // the combining mark takes no column
  EXPECT_EQ(privacyMask(""), "");
}

TEST(PrivacyTest, Findings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Key-value secrets: the spaces after the sign go, one word is masked.
      {"password: abc123 next", "password:" + masks(6) + " next"},
      {"token=one two", "token=" + masks(3) + " two"},
      {"API_KEY = k9", "API_KEY =" + masks(2)},
      {"password:\nvalue", "password:\nvalue"},  // a finding never spans lines
      // Addresses, each over its whole length.
      {"192.168.1.10 aa:bb:cc:dd:ee:ff ops@example.com",
       masks(12) + " " + masks(17) + " " + masks(15)},
      {"rate 12.50 Mbit/s", "rate " + masks(5) + " Mbit/s"},
      {"v1.2.3 notes.txt", masks(6) + " " + masks(9)},
      {"at 15:04:05 UTC", "at " + masks(8) + " UTC"},
      {"db-1.eu.example.net:22", masks(19) + ":22"},
      // Long hexadecimal and Base64 strings.
      {"0123456789abcdef0123456", "0123456789abcdef0123456"},
      {"0123456789abcdef01234567", masks(24)},
      // The padding stays: no word boundary after "=" at the end.
      {"key QUJDREVGR0hJSktMTU5PUFFSU1RVVldY==", "key " + masks(32) + "=="},
      // Bearer tokens, also after "Authorization:".
      {"Bearer abc.def", "Bearer " + masks(7)},
      {"Authorization: Bearer xyz", "Authorization:" + masks(6) + " " + masks(3)},
      // Secret options with their value after a space.
      {"--password s3cr3t --user root", "--password " + masks(6) + " --user root"},
      {"--token abc", "--token " + masks(3)},
      {"--secret-key K/Z --bucket b", "--secret-key " + masks(3) + " --bucket b"},
      {"--auth password", "--auth password"},
      // Shortened IPv6 addresses.
      {"fe80::1 and ::1", masks(7) + " and " + masks(3)},
      {"2001:db8::8a2e:370:7334", masks(23)},
      {"std::string", "std::string"},
      // A wide character in a secret: two mask characters.
      {"secret=日x", "secret=" + masks(3)},
      {"", ""},
      {"plain words only", "plain words only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privacyRedact(c.in), c.want) << c.in;
    EXPECT_EQ(applyPrivacyMultiline(c.in), c.want) << c.in;
  }
}

TEST(PrivacyTest, StyledTextKeepsEverySequence) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // A finding split by a colour change is still found.
      {"\x1b[1m10.0.\x1b[0m0.5 ok", "\x1b[1m▚▞▓▒▚\x1b[0m▞▓▒ ok"},
      // A sequence right before a host name stays whole.
      {"\x1b[0mexample.com", "\x1b[0m" + masks(11)},
      {"10.0.0.1\x1b[0m", masks(8) + "\x1b[0m"},
      {"\x1b[38;2;230;230;230mpassword: \x1b[1mhunter2\x1b[0m",
       "\x1b[38;2;230;230;230mpassword:\x1b[1m" + masks(7) + "\x1b[0m"},
      // A title command keeps its bytes; the text after it is masked.
      {"\x1b]0;db.example.com\x07 at 10.1.1.1", "\x1b]0;db.example.com\x07 at " + masks(8)},
      {"a 10.0.0.1\n\n\x1b[1mhost.example.com\x1b[0m",
       "a " + masks(8) + "\n\n\x1b[1m" + masks(16) + "\x1b[0m"},
  };
  for (const auto& c : cases) {
    const auto got = applyPrivacyMultiline(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(escapesOf(got), escapesOf(c.in)) << c.in;
  }
}

TEST(PrivacyTest, FrameIsMaskedWithTheSameSequences) {
  MonitorModel m;
  m.has_cluster = true;
  m.cluster = {
      .id = "clu_1", .name = "eu-1", .host = "node1.example.org", .port = 22, .user = "ops"};
  m.width = 120;
  m.height = 40;
  const std::string plain = view(m);
  ASSERT_NE(plain.find("node1.example.org"), std::string::npos);
  m.privacy_mode = true;
  const std::string masked = view(m);
  EXPECT_EQ(masked.find("node1.example.org"), std::string::npos);
  EXPECT_EQ(escapesOf(masked), escapesOf(plain));
  for (auto line : tui::splitLines(masked)) EXPECT_EQ(tui::visibleLen(line), 120);
}

}  // namespace
}  // namespace tarvik::monitor

/*
 * Checks the helpers that turn values into terminal text: table cells, colours, failure lines,
 * version labels, masked secrets and JSON. Each test passes literals in and compares the exact
 * returned string, or what landed in a string stream, together with the exit code where there is
 * one. Colour depends on TERM and NO_COLOR, so tests that expect or forbid escapes set both first.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "base/output_gate.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;

TEST(OutputTest, FitCell) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  };
  // Width counts columns, not bytes, and outer blanks go before measuring, so " ab " fits 2. Eight
  // letters at width 5 keep two plus three dots; at width 3 the dots would leave no room for text,
  // so it is a plain cut.
  const Case cases[] = {
      {"abcdefgh", 5, "ab..."},
      {"abcdefgh", 3, "abc"},
      {"ab", 4, "ab  "},
      {"abc", 0, ""},
      {"   ", 3, "   "},
      {" ab ", 2, "ab"},
      {"äöüßé", 4, "ä..."},
      {"äö", 3, "äö "},
      // Display columns: a wide character takes two, one that does not fit
      // before the dots is a blank.
      {"東京", 5, "東京 "},
      {"東京都庁", 5, "東..."},
      {"東京都庁", 6, "東 ..."},
      {"中中", 3, "中 "},
      // What is measured and cut is the cleaned text.
      {"\x1b]0;t\aab\x1b[2J", 4, "ab  "},
      {"a\x1b[2Jbcdefgh", 5, "ab..."},
  };
  for (const auto& c : cases) EXPECT_EQ(fitCell(c.text, c.width), c.want) << c.text << "/" << c.width;
}

TEST(OutputTest, ColourPolicyAndRoles) {
  ScopedEnv term("TERM", "xterm");
  {
    // A NO_COLOR of blanks only counts as not set.
    ScopedEnv blank("NO_COLOR", "  ");
    EXPECT_TRUE(useANSIColor());
    EXPECT_EQ(colorizeCell("ok", 2, "warn"), "\x1b[1;93mok\x1b[0m");
    EXPECT_EQ(colorizeCell("ok", 2, "no-such-role"), "ok");
    EXPECT_EQ(colorCrit(""), "");
    EXPECT_EQ(colorBool(true), "\x1b[1;92mtrue\x1b[0m");
    EXPECT_EQ(colorBool(false), "\x1b[1;91mfalse\x1b[0m");
    // A value's own escapes and controls go; the colour is added after.
    EXPECT_EQ(colorAccent("ev\x1b]0;pwn\ail\x1b[7m"), "\x1b[1;95mevil\x1b[0m");
    // Cleaning comes first, then padding, then colour: the bell and the U+009B sequence go, "rot"
    // gets two blanks to reach 5, and the escapes around it take no width.
    EXPECT_EQ(colorizeCell("r\ao\u009b31mt", 5, "blue"), "\x1b[94mrot  \x1b[0m");
    EXPECT_EQ(colorMuted("\x1b[2J"), "");
  }
  {
    ScopedEnv set("NO_COLOR", "1");
    EXPECT_FALSE(useANSIColor());
    // Padding stays without colour, so columns still line up.
    EXPECT_EQ(colorizeCell("ok", 3, "warn"), "ok ");
    EXPECT_EQ(colorBool(true), "true");
    EXPECT_EQ(colorAccent("ev\x1b]0;pwn\ail"), "evil");
  }
  // With NO_COLOR removed, only TERM can turn colour off; it is matched without regard to case or
  // outer blanks.
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ScopedEnv dumb("TERM", " DuMb ");
  EXPECT_FALSE(useANSIColor());
}

// Every role's colour passes the output gate; nothing else does.
TEST(OutputTest, TheGateLetsOutEveryRolesColourAndItsReset) {
  ScopedEnv term("TERM", "xterm");
  ScopedEnv colour("NO_COLOR", std::nullopt);
  std::ostringstream target;
  {
    base::GateStreamBuf gate(target.rdbuf(), ownSGRParams());
    std::ostream out(&gate);
    for (const auto* role : {"ok", "warn", "crit", "dim", "info", "blue", "label", "muted", "value",
                             "accent", "header", "magenta"}) {
      out << colorizeCell("x", 1, role);
    }
    // The gate compares whole parameter lists: a lone 1 is refused although "1;92" passes, so only
    // the dot gets out.
    out << "\x1b[8m\x1b[30;40m\x1b[1m.";
  }
  std::string want;
  // These codes pair by position with the role names above, so a new role goes at the same place
  // in both lists.
  for (const auto* code : {"1;92", "1;93", "1;91", "2", "36", "94", "1;36", "90", "1;97", "1;95",
                           "1;96", "95"}) {
    want += std::string("\x1b[") + code + "mx\x1b[0m";
  }
  EXPECT_EQ(target.str(), want + ".");
}

// A failure is one line whatever its message holds; only a remote
// command's failure keeps the lines of the output it carries.
TEST(OutputTest, FailureLines) {
  const base::Error e("read key passphrase file: open /nonexistent/pa\nFAKE-ROW 6.6.6.6 UP: no such file");
  std::ostringstream one, remote;
  EXPECT_EQ(printFailure(one, "exec\x1b]0;t\a", e), 1);
  EXPECT_EQ(one.str(),
            "exec: read key passphrase file: open /nonexistent/pa FAKE-ROW 6.6.6.6 UP: no such file\n");
  EXPECT_EQ(printRemoteFailure(remote, "exec", base::Error("exit status 1: a\n\x1b[2Jb")), 1);
  EXPECT_EQ(remote.str(), "exec: exit status 1: a\nb\n");
}

// The command's word is said once, also when the error already begins
// with it; a word that only starts alike is still added.
TEST(OutputTest, AFailureIsPrefixedOnce) {
  // The prefix counts as present only when its colon follows: "importer: x" and "import x" both
  // still get "import: ".
  const struct {
    const char* prefix;
    const char* message;
    const char* line;
  } cases[] = {
      {"import", "import: wrong password or corrupt bundle",
       "import: wrong password or corrupt bundle\n"},
      {"export", "export: read ssh_private_key file \"/k\": gone",
       "export: read ssh_private_key file \"/k\": gone\n"},
      {"import", "registry is busy: /r", "import: registry is busy: /r\n"},
      {"import", "importer: x", "import: importer: x\n"},
      {"import", "import x", "import: import x\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(printFailure(err, c.prefix, base::Error(c.message)), 1);
    EXPECT_EQ(err.str(), c.line);
  }
}

TEST(OutputTest, ShortVersionAndSelectorAndSecrets) {
  EXPECT_EQ(shortVersion("  "), "unknown");
  EXPECT_EQ(shortVersion(std::string(40, 'a')), std::string(12, 'a'));
  EXPECT_EQ(shortVersion(" v0.2.0 "), "v0.2.0");
  // A missing "v" is added to any word, even "dev", but "unknown" stands alone.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"v0.2.0", "v0.2.0"}, {" v0.2.0 ", "v0.2.0"}, {"0.2.0", "v0.2.0"},
      {"dev", "vdev"},      {"", "unknown"},        {"  ", "unknown"},
  };
  for (const auto& [version, label] : labels) EXPECT_EQ(versionLabel(version), label) << version;

  using Split = std::pair<std::string, std::vector<std::string>>;
  // Only the first argument can be the selector, and only if it is neither blank nor a flag;
  // otherwise the list comes back unchanged.
  EXPECT_EQ(splitLeadingSelector({" web ", "--json"}), (Split{"web", {"--json"}}));
  EXPECT_EQ(splitLeadingSelector({"--json", "web"}), (Split{"", {"--json", "web"}}));
  EXPECT_EQ(splitLeadingSelector({"  ", "web"}), (Split{"", {"  ", "web"}}));
  EXPECT_EQ(splitLeadingSelector({}), (Split{"", {}}));

  // A single blank is masked as a real secret, while an empty one stays empty, so unset remains
  // visible.
  EXPECT_EQ(maskSecret(" "), "***");
  EXPECT_EQ(maskSecret(""), "");
  EXPECT_EQ(printableSecret(""), "(empty)");
  EXPECT_EQ(printableSecret("x"), "***");

  cluster::Cluster c;
  c.password = "p";
  c.key_passphrase = "k";
  c.key_passphrase_file = "/keys/pass";
  c.agent.token = "t";
  c.agent.request_secret = "r";
  cluster::Cluster s = withSecretsMasked(c);
  EXPECT_EQ(s.password, "***");
  EXPECT_EQ(s.key_passphrase, "***");
  EXPECT_EQ(s.agent.token, "***");
  EXPECT_EQ(s.agent.request_secret, "***");
  EXPECT_EQ(s.key_passphrase_file, "/keys/pass");
}

TEST(OutputTest, WriteJSONEscapesHtmlAndEndsWithNewline) {
  cluster::Locker l{.enabled = true, .password_hash = "<h&>"};
  std::ostringstream out;
  ASSERT_TRUE(writeJSON(out, l));
  EXPECT_EQ(out.str(),
            "{\n  \"enabled\": true,\n  \"password_hash\": \"\\u003ch\\u0026\\u003e\",\n"
            "  \"updated_at\": \"0001-01-01T00:00:00Z\"\n}\n");
}

TEST(OutputTest, JSONEncodeErrorFailsTheCommandWithItsPrefix) {
  std::ostringstream out, err;
  // JSON has no NaN. The 1.0 before it would show up in out if encoding wrote as it went; nothing
  // may be written on failure.
  EXPECT_EQ(writeJSONResult(out, err, "cluster usage", std::vector<double>{1.0, NAN}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("cluster usage: ")) << err.str();
  EXPECT_EQ(err.str().back(), '\n');

  std::ostringstream ok_out, ok_err;
  // The last argument is the exit code returned on success.
  EXPECT_EQ(writeJSONResult(ok_out, ok_err, "x", std::vector<double>{1.5}, 3), 3);
  EXPECT_EQ(ok_err.str(), "");
}

}  // namespace
}  // namespace tarvik::cli

/*
 * Checks how the agent's JSON configuration is read, in two layers. parseConfig turns text into
 * fields and reports damage by message and byte offset, without asking whether the values make
 * sense together. loadConfig reads a file, parses it and then demands a usable token and, with TLS
 * on, both paths. Expected messages are compared whole, so a change of wording or offset in the
 * parser shows up here.
 */
#include "tarvik-agent/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvik::agent {
namespace {

TEST(AgentConfigTest, ReadsEveryKey) {
  auto cfg = parseConfig(R"({
    "listen_addr": "127.0.0.1:19090",
    "request_secret": "s\u00e9cret\n",
    "tls_cert_path": "/etc/tarvik/cert.pem",
    "tls_enabled": true,
    "tls_key_path": "/etc/tarvik/key.pem",
    "token": "tok\"en\\/"
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->listen_addr, "127.0.0.1:19090");
  EXPECT_EQ(cfg->request_secret, "s\xc3\xa9" "cret\n");
  EXPECT_EQ(cfg->tls_cert_path, "/etc/tarvik/cert.pem");
  EXPECT_TRUE(cfg->tls_enabled);
  EXPECT_EQ(cfg->tls_key_path, "/etc/tarvik/key.pem");
  EXPECT_EQ(cfg->token, "tok\"en\\/");
}

// A null leaves the field at its default, as if the key were absent, so it is no type error even
// for tls_enabled.
TEST(AgentConfigTest, UnknownKeysAndNullsAreIgnored) {
  auto cfg = parseConfig(
      R"({"version": "1.2", "port": 19090, "ratio": -1.5e3, "debug": false, "token": "t",)"
      R"( "listen_addr": null, "tls_enabled": null})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->token, "t");
  EXPECT_EQ(cfg->listen_addr, "");
  EXPECT_FALSE(cfg->tls_enabled);
  // Blanks around the object are allowed, and a missing token is no parse error; only loading
  // demands one.
  ASSERT_TRUE(parseConfig(" {} "));
}

TEST(AgentConfigTest, ASurrogatePairBecomesOneCharacter) {
  auto cfg = parseConfig(R"({"token": "\ud83d\ude00 \ud800 x"})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->token, "\xf0\x9f\x98\x80 \xef\xbf\xbd x");
}

TEST(AgentConfigTest, DamagedTextAndWrongTypesNameTheProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets count bytes from 0. In {"token": 5} the value starts at 10, and a number is refused
  // there; true is read first, so its error stands at 14, just behind it.
  const std::vector<Case> cases = {
      {"", "parse config: expected an object at offset 0"},
      {"[]", "parse config: expected an object at offset 0"},
      {R"({"token": 5})", "parse config: token has the wrong type at offset 10"},
      {R"({"token": true})", "parse config: token must be a string at offset 14"},
      {R"({"listen_addr": false})", "parse config: listen_addr must be a string at offset 21"},
      {R"({"tls_enabled": "yes"})",
       "parse config: tls_enabled must be true or false at offset 21"},
      {R"({"tls_enabled": 1})", "parse config: tls_enabled has the wrong type at offset 16"},
      // The file is flat: an unknown key is skipped only with a flat value.
      {R"({"extra": {"a": 1}})", "parse config: unexpected value at offset 10"},
      {R"({"token": "t")", "parse config: expected ',' or '}' at offset 13"},
      {R"({"token": "t"} x)", "parse config: unexpected text after the object at offset 15"},
      {R"({"token": "t)", "parse config: unterminated string at offset 12"},
      {"{\"token\": \"a\tb\"}", "parse config: control character in string at offset 13"},
      {R"({"token": "\q"})", "parse config: bad escape at offset 13"},
      {R"({"token": "\u12"})", "parse config: bad \\u escape at offset 16"},
      {R"({token: "t"})", "parse config: expected a string at offset 1"},
      {R"({"token" "t"})", "parse config: expected ':' at offset 9"},
  };
  for (const auto& c : cases) {
    auto cfg = parseConfig(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), c.message) << c.text;
  }
}

TEST(AgentConfigTest, ErrorsNeverEchoASecret) {
  const std::string secret = "hunter2-secret-value";
  // Each text breaks at a different point around the secret: a missing comma after it, the secret
  // as a bare value, a control byte behind it, no closing quote, and a string where a boolean
  // belongs.
  const std::vector<std::string> texts = {
      R"({"token": ")" + secret + R"(" "request_secret": 1})",
      R"({"request_secret": ")" + secret + R"(", "token": )" + secret + "}",
      R"({"token": ")" + secret + "\x01\"}",
      R"({"token": ")" + secret,
      R"({"tls_enabled": ")" + secret + "\"}",
  };
  for (const auto& text : texts) {
    auto cfg = parseConfig(text);
    ASSERT_FALSE(cfg) << text;
    // Looks for the first part only, so that an excerpt of the secret would fail the test too.
    EXPECT_EQ(cfg.error().message().find("hunter2"), std::string::npos) << cfg.error().message();
  }
}

TEST(AgentConfigTest, LoadingChecksTokenAndTlsPaths) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    std::string message;  // empty: loads
  };
  // A token of blanks counts as empty. The last text ends at offset 10, where a value should
  // begin, and shows that parse errors come through loadConfig unchanged.
  const std::vector<Case> cases = {
      {R"({"token": "t"})", ""},
      {R"({"token": "  "})", "config: token is empty"},
      {R"({"listen_addr": ":1"})", "config: token is empty"},
      {R"({"token": "t", "tls_enabled": true, "tls_cert_path": "/c"})",
       "config: tls_enabled needs tls_cert_path and tls_key_path"},
      {R"({"token": "t", "tls_enabled": true, "tls_key_path": "/k"})",
       "config: tls_enabled needs tls_cert_path and tls_key_path"},
      {R"({"token": "t", "tls_enabled": true, "tls_cert_path": "/c", "tls_key_path": "/k"})", ""},
      {R"({"token": )", "parse config: token has the wrong type at offset 10"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(dir.write("agent.json", c.text));
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // configuration that loaded.
      EXPECT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg) << c.text;
      EXPECT_EQ(cfg.error().message(), c.message) << c.text;
    }
  }
  auto missing = loadConfig(dir.file("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read config: open " + dir.file("absent.json") + ": no such file or directory");
}

}  // namespace
}  // namespace tarvik::agent

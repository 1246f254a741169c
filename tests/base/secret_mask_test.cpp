#include "base/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::base {
namespace {

TEST(SecretMaskTest, MasksTheValuesOfSecretOptionsAndBearerTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"a --password x b", "a --password *** b"},
      {"a --PASSWORD=x b", "a --PASSWORD=*** b"},
      {"a -password 'x y' b", "a -password *** b"},
      {"a --key-passphrase \"p q\"", "a --key-passphrase ***"},
      {"a --sftp-password=p --s3-secret-key k", "a --sftp-password=*** --s3-secret-key ***"},
      {"locker set --password n --current-password c",
       "locker set --password *** --current-password ***"},
      {"a --token", "a --token"},
      {"a --token=", "a --token="},
      {"a --password-file f", "a --password-file f"},
      {"a '--password=x'", "a '--password=***"},
      {"a --password 'unterminated", "a --password ***"},
      {"a --password x\\ y", "a --password ***"},
      // A value that ends in a quote loses it with the value.
      {"a --password p\" b", "a --password ***"},
      {"a --password \"p q\" b", "a --password *** b"},
      // Switches whose names hold a secret's word take no value.
      {"bot telegram show --show-token next", "bot telegram show --show-token next"},
      {"cluster agent update n1 --rotate-token --listen x",
       "cluster agent update n1 --rotate-token --listen x"},
      {"exec n1 -- curl -H \"Authorization: Bearer abc.def\" u",
       "exec n1 -- curl -H \"Authorization: Bearer ***\" u"},
      {"bearer t1 and Bearer  t2", "bearer *** and Bearer  ***"},
      {"unbearer t1", "unbearer t1"},
      // Bytes whose case mapping has another length stand before the token.
      {"\xa5\xa5\xa5 \xc4\xb0 Bearer t3", "\xa5\xa5\xa5 \xc4\xb0 Bearer ***"},
      {"\xa5\xa5\xa5\xa5\xa5\xa5\xa5 bearer", "\xa5\xa5\xa5\xa5\xa5\xa5\xa5 bearer"},
      {"plain words", "plain words"},
      // Inside a quoted word, after a quote left open, both forms.
      {"--step 'Unlock|locker unlock --password NESTPW1'", "--step 'Unlock|locker unlock --password ***'"},
      {"--cmd 'bot telegram set --token 1:NESTTOK2 --allow 1'",
       "--cmd 'bot telegram set --token *** --allow 1'"},
      {"+ echo it's + true --password=TRACEPW3", "+ echo it's + true --password=***"},
      {"run \"x --S3-SECRET-KEY=k1 --key-passphrase 'p 2'\" y", "run \"x --S3-SECRET-KEY=*** --key-passphrase ***\" y"},
      {"a 'b --password' c", "a 'b --password' c"},
      {"a 'b --password-file f --show-token t'", "a 'b --password-file f --show-token t'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskSecrets(in), want) << in;
  EXPECT_EQ(maskContinuedSecrets("a --password", "s b"), "*** b");
  EXPECT_EQ(maskContinuedSecrets("a --password", "\u3000s b"), "\u3000*** b");
  EXPECT_EQ(maskContinuedSecrets("a --password s", "b"), "b");
  EXPECT_EQ(maskContinuedSecrets("", "--token t"), "--token ***");
}

// Every separator the command parser splits at ends an option's name and
// its value for the masker too, as a word of the line and inside a quoted
// command that is split again when it runs.
TEST(SecretMaskTest, SplitsAtEveryWordSpaceTheParserSplitsAt) {
  const char* separators[] = {" ",      "\t",     "\u00a0", "\u2003", "\u202f",
                              "\u3000", "\u0085", "\u1680", "\u2028", "\u205f"};
  for (const std::string sep : separators) {
    const std::pair<std::string, std::string> cases[] = {
        {"locker unlock --password" + sep + "Pw1", "locker unlock --password" + sep + "***"},
        {"a --cmd 'locker unlock --password" + sep + "Pw1' --every 1m",
         "a --cmd 'locker unlock --password" + sep + "***' --every 1m"},
        {"a --cmd \"x --sftp-password" + sep + "Pw2" + sep + "y\"",
         "a --cmd \"x --sftp-password" + sep + "***" + sep + "y\""},
        {"a --step 'T|bot telegram set --token" + sep + sep + "1:TOK --allow 1'",
         "a --step 'T|bot telegram set --token" + sep + sep + "*** --allow 1'"},
        {"curl -H 'Authorization: Bearer" + sep + "t9'",
         "curl -H 'Authorization: Bearer" + sep + "***'"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(maskSecrets(in), want) << in;
  }
}

// A command stored inside another is read as the parser reads it when it
// runs: its quotes and escapes taken off, then split again.
TEST(SecretMaskTest, MasksValuesOfCommandsNestedInQuotedWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"add --cmd \"sh -c 'tarvik locker unlock --password Pw3'\"",
       "add --cmd \"sh -c 'tarvik locker unlock --password ***'\""},
      {"add --cmd 'x --pass\"word\" Pw4 y'", "add --cmd 'x --pass\"word\" *** y'"},
      {"add --cmd 'x \"--token=Tk5\"'", "add --cmd 'x \"--token=***'"},
      {"add --cmd x\\ --password\\ Pw6", "add --cmd x\\ --password\\ ***"},
      {"add --cmd 'a --password' 'b'", "add --cmd 'a --password' 'b'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskSecrets(in), want) << in;
}

// A value known to be secret is masked where it stands whole: a word of
// its own or an option's value, never inside another word, which masking
// would garble and give the secret away by where the stars stand.
TEST(SecretMaskTest, MasksKnownValuesWhereTheyStandWhole) {
  const std::vector<std::string> secrets = {"424242:Tok", "", "Tok-2", "ab", "e", "root"};
  const std::pair<const char*, const char*> cases[] = {
      {"Token:        424242:Tok", "Token:        ***"},
      {"--token=424242:Tok --password ab.", "--token=*** --password ***."},
      {"{\"token\":\"424242:Tok\"} 'ab'", "{\"token\":\"***\"} '***'"},
      {"ab\u3000(Tok-2), e", "***\u3000(***), ***"},
      {"scheduler worker: task check-agent failed (1): connection refused",
       "scheduler worker: task check-agent failed (1): connection refused"},
      {"ssh root@10.0.0.1: rooted, e-mail", "ssh root@10.0.0.1: rooted, e-mail"},
      {"424242:Tok424242:Tok and aab", "424242:Tok424242:Tok and aab"},
      {"xTok-2y 424242:Tok-2", "xTok-2y 424242:Tok-2"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskKnownSecrets(in, secrets), want) << in;
  EXPECT_EQ(maskKnownSecrets("Token: 424242:Tok", {}), "Token: 424242:Tok");
}

// A character that joins a value to a secret option's name, where no
// split takes it for a space, takes the value with it into the mask.
TEST(SecretMaskTest, MasksAValueJoinedToASecretOptionByAnyCharacter) {
  const char* joiners[] = {"\ufeff", "\u200b", "\u2060", "+", ":", "\u00ad"};
  for (const std::string j : joiners) {
    const std::pair<std::string, std::string> cases[] = {
        {"cluster set-auth n2 --auth password --password" + j + "SPSEC3 --store-password",
         "cluster set-auth n2 --auth password --password*** --store-password"},
        {"add --cmd \"cluster set-auth n2 --password" + j + "SPSEC3 --store-password\" --every 1m",
         "add --cmd \"cluster set-auth n2 --password*** --store-password\" --every 1m"},
        {"x --TOKEN" + j + "1:T 'y'", "x --TOKEN*** 'y'"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(maskSecrets(in), want) << in;
  }
  // A byte that continues the name makes another option.
  EXPECT_EQ(maskSecrets("a --password-file f --passwords g --token_x h"),
            "a --password-file f --passwords g --token_x h");
}

}  // namespace
}  // namespace tarvik::base

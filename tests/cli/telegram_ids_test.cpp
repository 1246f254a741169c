/*
 * Checks how Telegram user ids, bot tokens and the API base address are read from text. Ids come
 * in as a comma-separated list or through a repeatable flag, and are then normalized or formatted.
 * The token and address checks are tested alone first, then joined in the start check, where their
 * order decides which error is reported.
 */
#include "cli/telegram_ids.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

TEST(TelegramIdsTest, ParseCSV) {
  // An empty error means the list is expected. One bad entry refuses the whole input, even when
  // others parse, and the message quotes the entry trimmed. Blank entries are skipped. The largest
  // signed 64-bit value is accepted and the next one up is refused rather than wrapped.
  const struct {
    std::string in;
    IDList want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"  ", {}, ""},
      {"3, 5,,-2", {3, 5, -2}, ""},
      {"+7,9223372036854775807", {7, 9223372036854775807}, ""},
      {"1, x2 ,3", {}, "invalid telegram user id \"x2\""},
      {"9223372036854775808", {}, "invalid telegram user id \"9223372036854775808\""},
  };
  for (const auto& c : cases) {
    auto got = parseInt64CSV(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(TelegramIdsTest, NormalizeAndFormat) {
  // Parsing keeps order, duplicates and negative ids; normalizing is the step that sorts, removes
  // repeats and drops ids below 1.
  EXPECT_EQ(normalizeInt64IDs({5, 3, 5, 0, -2, 3}), (IDList{3, 5}));
  EXPECT_EQ(normalizeInt64IDs({0, -1}), IDList{});
  EXPECT_EQ(formatInt64IDs({}), "(none)");
  IDList ids{9, 1, 5};
  EXPECT_EQ(formatInt64IDs(ids), "1,5,9");
  EXPECT_EQ(ids, (IDList{9, 1, 5}));  // the list itself is left as it was
}

TEST(TelegramIdsTest, SliceFlag) {
  Int64SliceFlag flag;
  EXPECT_TRUE(flag.Set(" 12 "));
  EXPECT_TRUE(flag.Set("3"));
  // Each Set adds to the earlier values, and the text comes out sorted, not in the order given.
  EXPECT_EQ(flag.String(), "3,12");
  auto bad = flag.Set(" abc");
  ASSERT_FALSE(bad);
  // Unlike the list parser, the flag quotes its argument untrimmed.
  EXPECT_EQ(bad.error().message(), "invalid user id \" abc\"");
}

TEST(TelegramIdsTest, TokenShape) {
  const struct {
    std::string token;
    bool valid;
    std::string bot_id;
  } cases[] = {
      {"123456:AAH-x_y9", true, "123456"},
      {"907:XQZ", true, "907"},
      {":abc", false, ""},
      {"12:", false, ""},
      {"12a:abc", false, ""},
      {"12:ab c", false, ""},
      {"12:ab/c", false, ""},
      {"12:ab:c", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validTelegramToken(c.token), c.valid) << c.token;
    EXPECT_EQ(telegramBotID(c.token), c.bot_id) << c.token;
  }
}

TEST(TelegramIdsTest, ApiBase) {
  const struct {
    std::string in;
    std::string want;  // "" means refused
  } cases[] = {
      {"https://api.telegram.org", "https://api.telegram.org"},
      {"https://api.example.org/prefix/", "https://api.example.org/prefix"},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:1", "http://[::1]:1"},
      {"http://api.telegram.org", ""},
      {"http://127.0.0.1.evil.org", ""},
      {"ftp://127.0.0.1", ""},
      {"https://user:pw@api.telegram.org", ""},
      {"https://api.telegram.org/?x=1", ""},
      {"https://api.telegram.org/#f", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    auto got = checkTelegramAPIBase(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().message().starts_with("invalid TARVIK_TELEGRAM_API_BASE: ")) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The worker's own check, which the commands that start it ask first: the
// API base, then the token.
TEST(TelegramIdsTest, BotStartCheck) {
  EXPECT_EQ(checkTelegramBotStart(" 907:XQZ ", "http://127.0.0.1:9").value(), "http://127.0.0.1:9");
  EXPECT_EQ(checkTelegramBotStart("907:XQZ", "http://tarvik-api.invalid").error().message(),
            "invalid TARVIK_TELEGRAM_API_BASE: http is allowed only to a loopback address");
  // Both arguments are bad here, and the address error is the one returned, which pins the order
  // of the checks.
  EXPECT_EQ(checkTelegramBotStart("907:X Z", "http://tarvik-api.invalid").error().message(),
            "invalid TARVIK_TELEGRAM_API_BASE: http is allowed only to a loopback address");
  EXPECT_EQ(checkTelegramBotStart("907:X Z", "https://api.telegram.org").error().message(),
            std::string(kTelegramTokenShape));
  // With the second argument left out, the base is taken from the environment variable.
  tarvik::testing::ScopedEnv api("TARVIK_TELEGRAM_API_BASE", "http://tarvik-api.invalid");
  EXPECT_FALSE(checkTelegramBotStart("907:XQZ"));
}

}  // namespace
}  // namespace tarvik::cli

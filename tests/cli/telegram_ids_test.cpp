#include "cli/telegram_ids.h"

#include <gtest/gtest.h>

namespace tarvik::cli {
namespace {

TEST(TelegramIdsTest, ParseCSV) {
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
  EXPECT_EQ(flag.String(), "3,12");
  auto bad = flag.Set(" abc");
  ASSERT_FALSE(bad);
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

}  // namespace
}  // namespace tarvik::cli

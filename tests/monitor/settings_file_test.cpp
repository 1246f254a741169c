/*
 * Checks the JSON settings file of the TUI and the words that name a history range. Saving clamps
 * the numbers, creates missing directories and narrows the file mode, while loading returns the
 * numbers as stored, so out-of-range values are tested on both sides. The file tests each use a
 * fresh TempDir; the range test counts back from one fixed instant.
 */
#include "monitor/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;
using tarvik::testing::readAll;
using tarvik::testing::TempDir;

const base::Time kNow = base::Time::fromCivil(2024, 5, 1, 12, 0, 0, 0, 3600);

TEST(SettingsFileTest, SaveWritesClampedValuesIndented) {
  TempDir tmp;
  std::string path = tmp.file("data/sub/tui_settings.json");
  // 300 is raised to 500 and 60 is lowered to 50. The directories data/sub do not exist yet, so
  // the save has to create them.
  ASSERT_TRUE(saveTUISettings(path, 300, 60, "7d"));
  EXPECT_EQ(
      readAll(path),
      "{\n  \"refresh_millis\": 500,\n  \"page_size\": 50,\n  \"history_range\": \"7d\"\n}\n");
  EXPECT_EQ(base::fs::permissions(path), 0600u);
  EXPECT_EQ(base::fs::permissions(tmp.file("data/sub")), 0700u);

  // Only the page size is out of range here: 1 becomes 5 while 2500 is kept.
  ASSERT_TRUE(saveTUISettings(path, 2500, 1, "all"));
  auto loaded = loadTUISettings(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (TuiSettings{2500, 5, "all"}));
}

TEST(SettingsFileTest, SaveReplacesAWiderFileWithA0600One) {
  TempDir tmp;
  std::string path = tmp.write("tui_settings.json", "{\"refresh_millis\": 9000}");
  // The mode is set explicitly because the one a new file gets depends on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(saveTUISettings(path, 1000, 8, "30d"));
  EXPECT_EQ(base::fs::permissions(path), 0600u);
  EXPECT_EQ(*loadTUISettings(path), (TuiSettings{1000, 8, "30d"}));
}

TEST(SettingsFileTest, BlankPathFails) {
  for (const char* p : {"", "  "}) {
    auto st = saveTUISettings(p, 1000, 8, "1h");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "settings path is empty");
    auto ld = loadTUISettings(p);
    ASSERT_FALSE(ld);
    EXPECT_EQ(ld.error().message(), "settings path is empty");
  }
}

TEST(SettingsFileTest, LoadCases) {
  struct Case {
    const char* text;  // nullptr: no file
    bool ok;
    TuiSettings want;
  };
  // A missing file is no error and gives zero values, as do absent keys. 300 and 60 come back
  // unclamped, keys match in either case and unknown keys are skipped. Truncated text, a top level
  // other than an object and a wrongly typed value fail.
  const Case cases[] = {
      {nullptr, true, {}},
      {R"({"refresh_millis": 300, "page_size": 60})", true, {300, 60, ""}},
      {R"({"History_Range": "24h", "other": [1, 2]})", true, {0, 0, "24h"}},
      {"{\"refresh_millis\": 1000", false, {}},
      {"[1, 2]", false, {}},
      {"null", false, {}},
      {R"({"page_size": "eight"})", false, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp.file("tui_settings.json");
    if (c.text) tmp.write("tui_settings.json", c.text);
    auto got = loadTUISettings(path);
    EXPECT_EQ(got.has_value(), c.ok) << (c.text ? c.text : "(none)");
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SettingsFileTest, ReadErrorIsReturned) {
  TempDir tmp;
  std::string dir = tmp.file("a-directory");
  ASSERT_TRUE(base::fs::mkdirAll(dir));
  auto got = loadTUISettings(dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "refusing settings file " + dir +
                                       ": it is a directory, not a regular file; move it aside "
                                       "with: mv '" +
                                       dir + "' '" + dir + ".untrusted'");
}

TEST(SettingsFileTest, HistoryRangeWords) {
  struct Case {
    const char* text;
    const char* label;
    base::Duration back;
  };
  // Case and outer spaces are ignored, so "1m" means a month just as "1M" does, not a minute.
  const Case cases[] = {
      {"1h", "1h", 1h},        {" 1D", "24h", 24h},          {"24h", "24h", 24h},
      {"7d", "7d", 7 * 24h},   {"1W", "7d", 7 * 24h},        {"1M", "30d", 30 * 24h},
      {"1m", "30d", 30 * 24h}, {" month ", "30d", 30 * 24h}, {"30D", "30d", 30 * 24h},
  };
  for (const auto& c : cases) {
    auto r = parseHistoryRange(c.text, kNow);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->label, c.label);
    EXPECT_FALSE(r->all);
    EXPECT_EQ(r->since, kNow.add(-c.back)) << c.text;
    EXPECT_EQ(r->since.offsetSeconds(), 0);
    EXPECT_EQ(historyRangeSpan(*r), c.back);
  }
  // "all" has no start: since stays at its default and the span is zero, so the flag must be
  // checked before either is used.
  auto all = parseHistoryRange("ALL", kNow);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (HistoryRange{"all", {}, true}));
  EXPECT_EQ(historyRangeSpan(*all), base::Duration{});

  // Spaces inside a word are not dropped, and an empty word is an error rather than the default
  // range.
  for (const char* bad : {"2h", "", "1 h", "forever"}) {
    auto r = parseHistoryRange(bad, kNow);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid range, allowed: 1h|24h|7d|30d|all");
  }
  EXPECT_EQ(defaultHistoryRange(kNow), (HistoryRange{"30d", kNow.add(-30 * 24h), false}));
}

}  // namespace
}  // namespace tarvik::monitor

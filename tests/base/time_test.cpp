/*
 * Checks Time, the clocks and the duration functions against exact strings and counts. A Time is
 * an instant with nanoseconds plus an offset from UTC: equality looks at the instant, while most
 * formats show the wall clock at the offset. Several tests run a value both ways, from civil
 * fields to Unix seconds and back, or from text to Time and back, so a change to one direction
 * shows up against the other. The parser tests also fix the full error text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvik::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339Nano(), "0001-01-01T00:00:00Z");
  // A default Time is the start of year 1, not the Unix epoch, so its Unix seconds are far below
  // zero and fromUnix(0) is not zero.
  EXPECT_EQ(zero.unix(), -62135596800);
  EXPECT_EQ(zero, Time::fromCivil(1, 1, 1, 0, 0, 0));
  EXPECT_FALSE(zero.add(nanoseconds(1)).isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(TimeTest, Formats) {
  struct Case {
    Time t;
    std::string nano, whole, date_time, compact;
  };
  // The nano form drops trailing zeros of the fraction, so 123450000 ns prints as .12345. dateTime
  // keeps the wall clock of the offset, but compactUtc converts first: 15:04:05 at +07:00 becomes
  // 080405Z, and 23:30 on 31 December at -05:30 becomes 05:00 on 1 January 2000.
  const Case cases[] = {
      {Time::fromCivil(2006, 1, 2, 15, 4, 5, 123450000), "2006-01-02T15:04:05.12345Z",
       "2006-01-02T15:04:05Z", "2006-01-02 15:04:05", "20060102T150405Z"},
      {Time::fromCivil(2006, 1, 2, 15, 4, 5, 1, 7 * 3600), "2006-01-02T15:04:05.000000001+07:00",
       "2006-01-02T15:04:05+07:00", "2006-01-02 15:04:05", "20060102T080405Z"},
      {Time::fromCivil(1999, 12, 31, 23, 30, 0, 500000000, -(5 * 3600 + 30 * 60)),
       "1999-12-31T23:30:00.5-05:30", "1999-12-31T23:30:00-05:30", "1999-12-31 23:30:00",
       "20000101T050000Z"},
      {Time::fromCivil(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z", "9999-12-31 23:59:59", "99991231T235959Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339Nano(), c.nano);
    EXPECT_EQ(c.t.rfc3339(), c.whole);
    EXPECT_EQ(c.t.dateTime(), c.date_time);
    EXPECT_EQ(c.t.compactUtc(), c.compact);
  }
}

TEST(TimeTest, OffsetsKeepTheInstant) {
  const Time t = Time::fromUnix(1136214245);  // 2006-01-02T15:04:05Z
  const Time east = t.in(9 * 3600);
  // Nine hours east the wall clock reads 00:04:05 on the next day, yet the two values are equal
  // because the instant is the same.
  EXPECT_EQ(east, t);
  EXPECT_EQ(east.rfc3339(), "2006-01-03T00:04:05+09:00");
  EXPECT_EQ(east.utc().rfc3339(), "2006-01-02T15:04:05Z");
  EXPECT_EQ(t.local(), t);
}

TEST(TimeTest, CivilFields) {
  struct Case {
    std::int64_t unix;
    int year, month, day, hour, minute, second;
  };
  // Negative seconds must round down to the day before: -1 is 23:59:59 on 31 December 1969, not a
  // time in 1970. The second row is the last second of year 1.
  const Case cases[] = {
      {-62135596800, 1, 1, 1, 0, 0, 0},
      {-62104060801, 1, 12, 31, 23, 59, 59},
      {-1, 1969, 12, 31, 23, 59, 59},
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},  // 400-year leap
      {4107542400, 2100, 3, 1, 0, 0, 0},  // 2100 is not leap
      {1709164800, 2024, 2, 29, 0, 0, 0},
      {-2203891200, 1900, 3, 1, 0, 0, 0},  // 1900 is not leap
      {253402300799, 9999, 12, 31, 23, 59, 59},
  };
  for (const auto& c : cases) {
    const Time t = Time::fromUnix(c.unix);
    SCOPED_TRACE(t.rfc3339());
    EXPECT_EQ(t.year(), c.year);
    EXPECT_EQ(t.month(), c.month);
    EXPECT_EQ(t.day(), c.day);
    EXPECT_EQ(t.hour(), c.hour);
    EXPECT_EQ(t.minute(), c.minute);
    EXPECT_EQ(t.second(), c.second);
    // The way back: the same civil fields must give the seconds the row began with.
    EXPECT_EQ(Time::fromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second).unix(), c.unix);
  }
}

TEST(TimeTest, CivilNormalisesOverflow) {
  // Month 13 of 2023 carries into January 2024.
  EXPECT_EQ(Time::fromCivil(2023, 13, 1, 0, 0, 0).rfc3339(), "2024-01-01T00:00:00Z");
  // Two carries add up: 30 February in a leap year is 1 March, and hour 24 moves that on to 2
  // March.
  EXPECT_EQ(Time::fromCivil(2024, 2, 30, 24, 0, 0).rfc3339(), "2024-03-02T00:00:00Z");
  // A negative nanosecond count borrows from the seconds, here back across the year's end.
  EXPECT_EQ(Time::fromCivil(2024, 1, 1, 0, 0, 0, -1).rfc3339Nano(),
            "2023-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, UnixConversions) {
  // The stored fraction counts forward from the whole second, so -1 ns is second -1 plus 999999999
  // ns.
  EXPECT_EQ(Time::fromUnixNano(-1).rfc3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::fromUnixNano(-1).unix(), -1);
  EXPECT_EQ(Time::fromUnixNano(1136214245123456789).unixNano(), 1136214245123456789);
  // Nanoseconds of a second or more carry: 5 s and 1500000000 ns make 6.5 s.
  EXPECT_EQ(Time::fromUnix(5, 1500000000).rfc3339Nano(), "1970-01-01T00:00:06.5Z");
  // This compiles where the system clock ticks in nanoseconds; a coarser tick would need an
  // explicit cast.
  const auto tp = std::chrono::system_clock::time_point(seconds(1136214245) + nanoseconds(7));
  EXPECT_EQ(Time::fromSystem(tp).rfc3339Nano(), "2006-01-02T15:04:05.000000007Z");
}

TEST(TimeTest, AddAndSub) {
  const Time t = Time::fromUnix(10, 900000000);
  // 10.9 s plus 0.2 s carries into second 11; the next line borrows, 10.9 s less 0.95 s being 9.95
  // s.
  EXPECT_EQ(t.add(milliseconds(200)).rfc3339Nano(), "1970-01-01T00:00:11.1Z");
  EXPECT_EQ(t.add(-milliseconds(950)).rfc3339Nano(), "1970-01-01T00:00:09.95Z");
  EXPECT_EQ(t.add(hours(1)).sub(t), hours(1));
  EXPECT_EQ(Time::fromUnix(0).sub(Time::fromUnix(1, 1)), -nanoseconds(1000000001));
  EXPECT_LT(t, t.add(nanoseconds(1)));
}

TEST(TimeTest, FixedClock) {
  // A FixedClock moves when advance() is called, so the expected time is exact: 100 s plus 5 s.
  FixedClock clock(Time::fromUnix(100));
  clock.advance(seconds(5));
  EXPECT_EQ(clock.now(), Time::fromUnix(105));
  EXPECT_LT(Time::fromCivil(2020, 1, 1, 0, 0, 0), SystemClock().now());
}

TEST(ParseRfc3339Test, Good) {
  struct Case {
    std::string in, nano;
    std::int32_t offset;
  };
  // The nano column is what the parsed value prints, which may differ from the input: a zero
  // offset becomes Z, .120 loses its zero, and +23:60 is written as +24:00. Offsets are in
  // seconds, so -05:30 is -(5 * 3600 + 30 * 60) = -19800.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z", 0},
      {"2006-01-02T15:04:05.123456789+07:00", "2006-01-02T15:04:05.123456789+07:00", 25200},
      {"2006-01-02T15:04:05.120-05:30", "2006-01-02T15:04:05.12-05:30", -19800},
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 0},
      // Go's quirks: a one-digit hour, a comma before the fraction, and
      // digits past the ninth dropped.
      {"2006-01-02T5:04:05Z", "2006-01-02T05:04:05Z", 0},
      {"2006-01-02T15:04:05,25Z", "2006-01-02T15:04:05.25Z", 0},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z", 0},
      // Offsets up to a whole day, written back in a form that reads again.
      {"2006-01-02T15:04:05+23:60", "2006-01-02T15:04:05+24:00", 86400},
      {"2006-01-02T15:04:05-24:00", "2006-01-02T15:04:05-24:00", -86400},
  };
  for (const auto& c : cases) {
    const auto t = Time::parseRfc3339(c.in);
    // ASSERT ends the test here, because the lines below read the value and a failed parse holds
    // none.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->rfc3339Nano(), c.nano);
    EXPECT_EQ(t->offsetSeconds(), c.offset);
    // The printed form must parse again to the same instant.
    EXPECT_EQ(Time::parseRfc3339(c.nano), *t) << c.nano;
  }
  // 15:04:05 at +07:00 is 08:04:05 UTC, so the result is 7 * 3600 = 25200 less than the 1136214245
  // of the same wall clock in UTC.
  EXPECT_EQ(Time::parseRfc3339("2006-01-02T15:04:05+07:00")->unix(), 1136189045);
  EXPECT_TRUE(Time::parseRfc3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(ParseRfc3339Test, Bad) {
  // The part shared by the syntax errors, which quote the rest of the input from the element that
  // failed and then the layout element expected there. Range errors and extra text carry no
  // layout.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    std::string in, message;
  };
  // Fields are checked for range after their digits are read, and the day against its month and
  // year, so 29 February 2023 fails. An offset minute of 60 is not an error in itself: what is
  // refused is a total over a day, such as 24:01 or 24:60, while 23:60 passes in the test above.
  const Case cases[] = {
      {"x", R"(parsing time "x")" + layout + R"(cannot parse "x" as "2006")"},
      {"", R"(parsing time "")" + layout + R"(cannot parse "" as "2006")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + layout +
                                  R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + layout + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02t15:04:05Z",
       R"(parsing time "2006-01-02t15:04:05Z")" + layout + R"(cannot parse "t15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z")" + layout + R"(cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", R"(parsing time "2006-01-02T15:04:05+0700")" + layout +
                                       R"(cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+24:01",
       R"(parsing time "2006-01-02T15:04:05+24:01": time zone offset hour out of range)"},
      {"9999-10-31T23:55:59-24:60",
       R"(parsing time "9999-10-31T23:55:59-24:60": time zone offset hour out of range)"},
  };
  for (const auto& c : cases) {
    const auto t = Time::parseRfc3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    Duration want;
  };
  // A number may lack digits on one side of the point but not on both. Both the micro sign and the
  // Greek letter mu are accepted for microseconds. The last row is the lowest 64-bit value, whose
  // magnitude is one more than the highest, so it is valid just with the minus sign.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"5s", seconds(5)},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.5h", minutes(90)},
      {"2h45m0.5s", hours(2) + minutes(45) + milliseconds(500)},
      {"-1m", -minutes(1)},
      {"+3ms", milliseconds(3)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"100ns", nanoseconds(100)},
      {"0.000000001s", nanoseconds(1)},
      {"1.0000000009s", seconds(1)},  // digits below a nanosecond are dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    const auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in, message;
  };
  // The last three rows overflow 64 bits in different ways: as a plain count one past the maximum,
  // when hours are scaled to nanoseconds, and in the sum. In 2562047h48m each part fits, but the
  // limit is 2562047h47m16.854775807s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
  };
  for (const auto& c : cases) {
    const auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  // From one second up, the units below the largest are written even when zero, as in 1h0m0s;
  // below a second a single smaller unit is used. The lowest 64-bit value cannot be negated in its
  // own type, yet it must print all its digits, ending in 808.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(500), "500ms"},
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {-minutes(1), "-1m0s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace tarvik::base

// The quick decoder of network lines against the JSON decoder it stands in
// for: whatever line it takes, it must make exactly the record readJson
// makes of it.
#include "history/network_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/json_decode.h"
#include "history/record_text.h"

namespace tarvik::history {
namespace {

// What the JSON decoder makes of a line; nothing when it does not decode.
std::optional<std::string> viaJson(std::string_view line) {
  simdjson::dom::parser parser;
  auto doc = base::json::parse(parser, line);
  // Text that is not JSON and JSON that does not fit the record both give nothing. For the caller
  // they are the same: lines that the quick decoder must not take.
  if (!doc) return std::nullopt;
  NetworkSnapshot s;
  if (!readJson(*doc, s, "")) return std::nullopt;
  return recordText(s);
}

// What the quick decoder makes of a line over a record that held another
// one (longer, or none); nothing when it leaves the line to readJson.
std::optional<std::string> viaQuick(std::string_view line, bool reused) {
  NetworkSnapshot s;
  if (reused) {
    // Fills the record with values that none of the test lines contain, so whatever the decoder
    // forgets to overwrite shows in the text. Fifty interfaces are more than the table's lines
    // have, so the list must also shrink.
    s.timestamp = base::Time::fromCivil(2001, 2, 3, 4, 5, 6, 7, 3600);
    s.interfaces.assign(50, InterfaceSample{"a-much-longer-interface-name", 9.5, 8.5, 7, 6});
  }
  if (!decodeNetworkLine(line, s)) return std::nullopt;
  return recordText(s);
}

// Doubled braces stand for single ones in the format string. Both arguments are pasted in without
// checks, which lets a case put damage into either place.
std::string record(std::string_view interfaces, std::string_view stamp = "2024-05-01T10:00:00Z") {
  return fmt::format(R"({{"timestamp":"{}","interfaces":[{}]}})", stamp, interfaces);
}
// The values are raw JSON text and not numbers, so a case can pass 01, null or 1e400. The name
// brings its own quotes for the same reason: a case can give the number 5 or leave the closing
// quote out.
std::string sample(std::string_view rx, std::string_view tx = "0", std::string_view rx_drops = "3",
                   std::string_view tx_drops = "4", std::string_view name = R"("eth0")") {
  return fmt::format(R"({{"interface":{},"rx_mbps":{},"tx_mbps":{},"rx_drops":{},"tx_drops":{}}})",
                     name, rx, tx, rx_drops, tx_drops);
}

// Checks one line both ways; `quick` tells whether the quick decoder is
// to take it at all.
void expectSame(const std::string& line, bool quick) {
  // The JSON result is not checked when the quick decoder leaves a line. Such a line may be good
  // or damaged, and in both cases it is the JSON decoder's to judge.
  const auto json = viaJson(line);
  for (bool reused : {false, true}) {
    const auto fast = viaQuick(line, reused);
    // Runs for an empty and for a used record, because the decision to take a line must not depend
    // on what the record held before.
    EXPECT_EQ(fast.has_value(), quick) << line;
    if (!fast) continue;
    // Ends this function and not the test, so the remaining lines of a table are still checked. It
    // also guards the dereference below.
    ASSERT_TRUE(json.has_value()) << "the JSON decoder refuses what the quick one took: " << line;
    EXPECT_EQ(*fast, *json) << line;
  }
}

TEST(NetworkLineTest, TakesOnlyWhatItDecodesExactlyAsTheJsonDecoder) {
  const std::string ok = sample("1.5");
  // False does not mean that a line is invalid. Keys in another order or an escaped name are good
  // JSON that is merely left to the other decoder. True demands the exact value: 9007199254740993
  // is 2^53 + 1, halfway between two doubles, and rounds to the even neighbour 9007199254740992,
  // while 9007199254740993.001 goes up to 9007199254740994. For counters the limit is
  // 18446744073709551615; one more is left to the JSON decoder.
  const struct {
    std::string line;
    bool quick;
  } cases[] = {
      {record(ok), true},
      {record(ok + "," + sample("2", "3.25", "0", "0", R"("lo")")), true},
      {record(""), true},  // no interfaces
      {record(ok, "2024-05-01T12:00:00.5+02:00"), true},
      {record(ok, "2024-05-01T12:00:00.123456789-07:30"), true},
      // Keys folded, out of order, repeated, unknown, missing, escaped.
      {R"({"Timestamp":"2024-05-01T10:00:00Z","interfaces":[)" + ok + "]}", false},
      {record(R"({"interface":"eth0","RX_MBPS":1.5,"tx_mbps":0,"rx_drops":3,"tx_drops":4})"), false},
      {R"({"interfaces":[)" + ok + R"(],"timestamp":"2024-05-01T10:00:00Z"})", false},
      {record(R"({"interface":"eth0","tx_mbps":2,"rx_mbps":1,"rx_drops":3,"tx_drops":4})"), false},
      {record(R"({"interface":"eth0","rx_mbps":1,"rx_mbps":2,"tx_mbps":0,"rx_drops":3,"tx_drops":4})"), false},
      {record(ok) + R"()", true},
      {R"({"timestamp":"2024-05-01T10:00:00Z","interfaces":[)" + ok +
           R"(],"timestamp":"2024-05-01T11:00:00Z"})", false},
      {R"({"timestamp":"2024-05-01T10:00:00Z","interfaces":[)" + ok + R"(],"interfaces":[]})", false},
      {R"({"timestamp":"2024-05-01T10:00:00Z","x":1,"interfaces":[)" + ok + "]}", false},
      {record(R"({"interface":"eth0","rx_mbps":1,"tx_mbps":0,"rx_drops":3,"tx_drops":4,"x":[1,{}]})"), false},
      {record(R"({"interface":"eth0","rx_mbps":1,"tx_mbps":0,"rx_drops":3})"), false},
      {R"({"timestamp":"2024-05-01T10:00:00Z"})", false},
      {R"({"time\u0073tamp":"2024-05-01T10:00:00Z","interfaces":[)" + ok + "]}", false},
      {record(R"({"inter\u0066ace":"eth0","rx_mbps":1,"tx_mbps":0,"rx_drops":3,"tx_drops":4})"), false},
      // Nulls leave fields as they are.
      {record(sample("null")), false},
      {R"({"timestamp":"2024-05-01T10:00:00Z","interfaces":null})", false},
      {R"({"timestamp":null,"interfaces":[)" + ok + "]}", false},
      // Big integers and numbers at the edges of a double.
      {record(sample("1.5", "0", "9999999999999999999", "18446744073709551615")), true},
      {record(sample("1.5", "0", "10000000000000000000", "1844674407370955161")), true},
      {record(sample("1.5", "0", "18446744073709551616")), false},
      {record(sample("1.5", "0", "99999999999999999999")), false},
      {record(sample("1.5", "0", "184467440737095516150")), false},
      {record(sample("177777777777777770000")), false},
      {record(sample("12345678901234567890")), false},
      {record(sample("123456789012345678")), true},
      {record(sample("9007199254740993.5")), true},
      {record(sample("9007199254740993")), true},
      // Halfway between two doubles, and just either side of it.
      {record(sample("9007199254740993.0")), true},
      {record(sample("9007199254740992.999")), true},
      {record(sample("9007199254740993.001")), true},
      {record(sample("900719925474099.35")), true},
      {record(sample("18014398509481982.0")), true},
      {record(sample("0.1152921504606846976")), true},
      {record(sample("1234.5678901234567")), true},
      {record(sample("9999999999999999999.0")), true},
      {record(sample("0.9999999999999999999")), true},
      {record(sample("0.1000000000000000055511151231257827021181583404541015625")), true},
      {record(sample("1.7976931348623157e308")), true},
      {record(sample("1.7976931348623159e308")), false},
      {record(sample("2.2250738585072014e-308")), true},
      {record(sample("2.2250738585072011e-308")), false},  // below normal
      {record(sample("4.9e-324")), false},
      {record(sample("1e400")), false},
      {record(sample("1e-400")), false},
      {record(sample("0.0", "0.000", "0", "0")), true},
      {record(sample("0e0")), false},
      {record(sample("1E+2", "1e-7")), true},
      {record(sample("0.30000000000000004", "123.456e-2")), true},
      {record(sample("-0")), false},
      {record(sample("-0.0")), false},
      {record(sample("-1.5")), false},
      // Wrong types.
      {record(sample(R"("1")")), false},
      {record(sample("true")), false},
      {record(sample("1", "0", "-1")), false},
      {record(sample("1", "0", "1.5")), false},
      {record(sample("1", "0", "1e3")), false},
      {record(sample("1", "0", "3", "4", "5")), false},
      {record(sample("1", "0", "3", "4", "[]")), false},
      {R"({"timestamp":5,"interfaces":[)" + ok + "]}", false},
      {R"({"timestamp":"2024-05-01T10:00:00Z","interfaces":{}})", false},
      {R"({"timestamp":"2024-05-01T10:00:00Z","interfaces":[5]})", false},
      {record(ok, "2024-13-01T10:00:00Z"), false},
      {record(ok, "yesterday"), false},
      {"[1,2]", false},
      {"null", false},
      // Damaged lines.
      {record(ok).substr(0, 60), false},
      {record(ok) + " x", false},
      {record(ok) + "}", false},
      {record(ok) + ",", false},
      {record(ok).substr(0, record(ok).size() - 1), false},
      {record(R"({"interface":"eth0" "rx_mbps":1,"tx_mbps":0,"rx_drops":3,"tx_drops":4})"), false},
      {record(sample("01")), false},
      {record(sample("1.")), false},
      {record(sample(".5")), false},
      {record(sample("1e")), false},
      {record(sample("1e+")), false},
      {record(sample("+1")), false},
      {record(sample("NaN")), false},
      {record(sample("Infinity")), false},
      {record(sample("1.5x")), false},
      {record(sample("1", "0", "3", "4x")), false},
      {record(sample("1", "0", "03")), false},
      {R"({ "timestamp":"2024-05-01T10:00:00Z","interfaces":[)" + ok + "]}", false},
      {record(ok + " "), false},
      {record(ok + ",", "2024-05-01T10:00:00Z"), false},
      {"", false},
      // Interface names: escapes, UTF-8, bytes that are not text.
      {record(sample("1", "0", "3", "4", R"("\u003clo\u003e")")), false},
      {record(sample("1", "0", "3", "4", R"("e\"th")")), false},
      {record(sample("1", "0", "3", "4", R"("e\\th")")), false},
      {record(sample("1", "0", "3", "4", R"("e\/th")")), false},
      {record(sample("1", "0", "3", "4", "\"eth\xc3\xa9\"")), false},
      {record(sample("1", "0", "3", "4", "\"eth\xff\"")), false},
      {record(sample("1", "0", "3", "4", "\"e\tth\"")), false},
      {record(sample("1", "0", "3", "4", "\"e\x7fth\"")), true},
      {record(sample("1", "0", "3", "4", R"("")")), true},
      {record(sample("1", "0", "3", "4", R"("eth0)")), false},
  };
  // The cases have no names, so the checks print the line itself when one fails.
  for (const auto& c : cases) expectSame(c.line, c.quick);
}

TEST(NetworkLineTest, LongLinesAndManyNumbersDecodeAsTheJsonDecoderDoes) {
  // A fixed seed, so that a failure comes back on the next run of the same build.
  std::mt19937_64 gen(7);
  auto digits = [&](std::size_t n, bool lead) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      // With lead set, the first digit is 1 to 9, since JSON allows no leading zero. Digits after
      // a decimal point may start with 0, so callers pass false there.
      out += static_cast<char>('0' + (i == 0 && lead ? 1 + gen() % 9 : gen() % 10));
    }
    return out;
  };
  // Drawing the exponent evenly spreads the numbers over sixty powers of ten. Drawing the number
  // itself would make nearly all of them large.
  std::uniform_real_distribution<double> power(-30, 30);
  std::size_t taken = 0;
  std::string interfaces;
  for (int i = 0; i < 4000; ++i) {
    std::string rx;
    // Four kinds of number: powers of ten over a wide range, ordinary values below 10000, up to 22
    // random digits on either side of the point, and numbers with an exponent of up to three
    // digits, which can leave the range of a double at both ends.
    switch (i % 4) {
      case 0: rx = fmt::format("{}", std::pow(10.0, power(gen))); break;
      case 1: rx = fmt::format("{}", std::uniform_real_distribution<double>(0, 1e4)(gen)); break;
      case 2: rx = digits(1 + gen() % 22, true) + "." + digits(1 + gen() % 22, false); break;
      default:
        rx = digits(1 + gen() % 3, true) + "." + digits(gen() % 18 + 1, false) + "e" +
             (gen() % 2 ? "-" : "") + digits(1 + gen() % 3, true);
    }
    // Up to 21 digits, while the largest unsigned 64-bit value has 20, so some of the counters do
    // not fit.
    const std::string drops = i % 7 == 0 ? "0" : digits(1 + gen() % 21, true);
    const std::string line = record(sample(rx, "0", drops, "1", fmt::format("\"en{}\"", i)));
    const auto json = viaJson(line);
    const auto fast = viaQuick(line, i % 2 == 0);
    // Random lines may be left to the JSON decoder, so agreement is required only for those that
    // are taken. The count checked after the loop keeps this from passing with hardly a line
    // taken.
    if (fast) {
      ++taken;
      ASSERT_TRUE(json.has_value()) << line;
      EXPECT_EQ(*fast, *json) << line;
    }
    // Collects samples from lines that were taken on their own, so that the long line built from
    // them has no part that the quick decoder would leave.
    if (i % 10 == 0 && fast) {
      interfaces += (interfaces.empty() ? "" : ",") + sample(rx, rx, "7", drops);
    }
  }
  EXPECT_GT(taken, 3000u);
  // Mantissas of 15 to 19 digits, the point anywhere among them: where a
  // double cannot hold the digits exactly.
  for (int i = 0; i < 50'000; ++i) {
    const std::string d = digits(15 + gen() % 5, true);
    // Lies between 1 and one less than the length, so there is a digit on both sides of the point.
    // With 16 digits it runs from 1 to 15.
    const std::size_t point = 1 + gen() % (d.size() - 1);
    const std::string line = record(sample(d.substr(0, point) + "." + d.substr(point)));
    const auto fast = viaQuick(line, false);
    // Unlike the lines above, all of these must be taken. Even 19 nines stay below the unsigned
    // 64-bit maximum of 18446744073709551615.
    ASSERT_TRUE(fast.has_value()) << line;
    // Compares with the optional itself, so a line that the JSON decoder refuses fails here as
    // well, without a check of its own.
    EXPECT_EQ(*fast, viaJson(line)) << line;
  }
  const std::string long_line = record(interfaces, "2024-05-01T10:00:00.000000001Z");
  // Makes sure that enough samples were collected for the line to be long, or the next check would
  // prove little.
  ASSERT_GT(long_line.size(), 30'000u);
  expectSame(long_line, true);
}

TEST(NetworkLineTest, TakesEveryLineTheWriterWrites) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> power(-12, 18);
  for (int i = 0; i < 500; ++i) {
    const auto nanos = static_cast<std::int32_t>(gen() % 1'000'000'000);
    // The stamp has random nanoseconds and an offset from -02:00 to +02:00 in whole hours: i = 1
    // gives -01:00 and i = 4 gives +02:00. Multiples of three stay at offset 0.
    NetworkSnapshot s{base::Time::fromUnix(1714557600 + i, nanos).in(i % 3 == 0 ? 0 : 3600 * (i % 5) - 7200),
                      {}};
    // When i is a multiple of five there are no interfaces, so the empty list as the writer puts
    // it is covered too.
    for (int n = 0; n < i % 5; ++n) {
      s.interfaces.push_back({fmt::format("veth{}@if{}", n, i), std::pow(10.0, power(gen)),
                              static_cast<double>(gen() % 100'000) / 8, gen(), gen() % 1000});
    }
    // Ties the quick decoder to the encoder's output. If the encoder began to order its keys
    // differently, loads would still be right but would fall back to the JSON decoder, and this
    // test would show it.
    auto line = base::json::encode(s, base::JsonStyle{.indent = "", .escape_html = true});
    ASSERT_TRUE(line);
    expectSame(*line, true);
    // Compares with the record that was encoded and not with a second decoding, so a mistake
    // shared by both decoders would still be found.
    EXPECT_EQ(viaQuick(*line, true), recordText(s)) << *line;
  }
}

}  // namespace
}  // namespace tarvik::history

/*
 * Pins how command-line words become typed option values. A test defines options on an OptionSet,
 * which hands back references to their storage, then calls parse() and reads the outcome, the
 * words left over and the text written to the stream. Limits such as within(), only() and
 * takesWords() have to be set before parse() to count. Later tests add the chat: while a
 * ChatLineScope is active, parse() also refuses local paths and options that were not settled for
 * the chat. The last tests cover mistakes in definitions and the masking of secret values.
 */
#include "cli/option_set.h"

#include "base/secret_mask.h"
#include "cli/chat_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvik::cli {
namespace {

using Words = std::vector<std::string>;
using namespace std::chrono_literals;

// The usage of the set Options() builds.
constexpr std::string_view kUsage =
    "Usage of locker logs:\n"
    "  -color\n    \tuse colour (default true)\n"
    "  -json\n    \tprint JSON\n"
    "  -mode string\n    \tmode\n    \tsecond line (default \"a\\\"b\")\n"
    "  -name name\n    \tnode name\n"
    "  -ratio float\n    \tshare (default 0.5)\n"
    "  -tag value\n    \ta tag, repeatable\n"
    "  -tail int\n    \tNumber of last log lines (default 200)\n"
    "  -timeout duration\n    \thow long (default 2s)\n"
    "  -v\tverbose\n";

// A set with one or more options of each basic kind, defined in an order that is not alphabetical,
// so that the sorted usage and the sorted visits are really tested. kUsage has to change together
// with these definitions.
struct Options {
  explicit Options(std::string name = "locker logs") : set(std::move(name), out) {
    set.toggle("v", false, "verbose");
    set.toggle("json", false, "print JSON");
    set.toggle("color", true, "use colour");
    // The word in backquotes becomes the value's name in the usage: the line reads "-name name" in
    // place of "-name string", and the quotes vanish from the description.
    set.text("name", "", "node `name`");
    set.text("mode", "a\"b", "mode\nsecond line");
    set.integer("tail", 200, "Number of last log lines");
    set.real("ratio", 0.5, "share");
    set.duration("timeout", 2s, "how long");
    set.repeated("tag", "a tag, repeatable");
    // Lets plain words follow the options, so that the cases can check which words are left over
    // without being refused.
    set.takesWords(OptionSet::kAnyWords);
  }

  // The options given, as "name=value" in sorted order.
  std::string given() const {
    std::string text;
    set.visit(
        [&](const Option& o) { text += (text.empty() ? "" : " ") + o.name + "=" + o.valueText(); });
    return text;
  }

  // Must stay declared before set, whose constructor is given this stream; members are built in
  // declaration order.
  std::ostringstream out;
  OptionSet set;
};

TEST(OptionSetTest, ParsesOptionsUntilTheFirstPlainWord) {
  struct Case {
    Words words;
    std::string given;
    Words rest;
  };
  // Parsing stops at the first plain word, so the -v after x stays a word. A "--" ends the options
  // and is dropped, but only once, and a lone "-" is a plain word. The name ends at the first "=",
  // so -name=a=b gives the value a=b. A repeated option keeps its last value, except -tag, which
  // collects them all.
  const Case cases[] = {
      {{}, "", {}},
      {{"-tail", "5", "x", "-v"}, "tail=5", {"x", "-v"}},
      {{"--tail=0x10", "--", "-v"}, "tail=16", {"-v"}},
      {{"-v", "--json=false", "a"}, "json=false v=true", {"a"}},
      {{"-v=T", "-color=0"}, "color=false v=true", {}},
      {{"-", "-v"}, "", {"-", "-v"}},
      {{"--", "--"}, "", {"--"}},
      {{"-name", "-v"}, "name=-v", {}},  // a value may start with a dash
      {{"-name=a=b", "-mode="}, "mode= name=a=b", {}},
      {{"-tail", "1", "-tail", "2"}, "tail=2", {}},
      {{"-tag", "a", "--tag=b"}, "tag=a,b", {}},
      {{"-timeout", "1m30s", "-ratio", "1e3"}, "ratio=1000 timeout=1m30s", {}},
  };
  // Each case needs a new set, because options once given stay recorded in it.
  for (const auto& c : cases) {
    Options o;
    auto r = o.set.parse(c.words);
    ASSERT_TRUE(r.ok()) << ::testing::PrintToString(c.words) << ": " << r.message();
    EXPECT_EQ(o.given(), c.given) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.args(), c.rest) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.set.args(), c.rest);
    EXPECT_EQ(o.out.str(), "");
  }
}

// The references returned by the definitions see the parsed values without a lookup. An option
// that was not given keeps its default, and was() tells that apart from the same value given on
// purpose.
TEST(OptionSetTest, WritesIntoTheReturnedStorage) {
  std::ostringstream out;
  OptionSet set("x", out);
  auto& tail = set.integer("tail", 200, "");
  auto& verbose = set.toggle("v", false, "");
  auto& tags = set.repeated("tag", "");
  auto& wait = set.duration("wait", 1s, "");
  ASSERT_TRUE(set.parse({"-v", "-tag", "a", "-tag", "b", "-wait", "1.5s"}).ok());
  EXPECT_EQ(tail, 200);
  EXPECT_FALSE(set.was("tail"));
  EXPECT_TRUE(verbose);
  EXPECT_TRUE(set.was("v"));
  EXPECT_EQ(tags, (Words{"a", "b"}));
  EXPECT_EQ(wait, 1500ms);
}

TEST(OptionSetTest, ReadsValuesAsGoDoes) {
  struct Case {
    std::string option;
    std::string value;
    std::string want;  // the value text, or the error after "for flag -name: "
  };
  // Integers take Go's base prefixes: 010 is octal and gives 8, 0o17 gives 15 and 0X_1f gives 31,
  // while 08 fails as 8 is no octal digit. An underscore has to stand between digits or after a
  // prefix. The largest 64-bit value ends in 807, so one more is out of range. In a hex float the
  // exponent is a power of two: 0x1.8p1 is 1.5 times 2, which is 3.
  const Case cases[] = {
      {"tail", "-9223372036854775808", "-9223372036854775808"},
      {"tail", "9223372036854775808", "value out of range"},
      {"tail", "99999999999999999999x", "value out of range"},  // overflow is seen first
      {"tail", "010", "8"},
      {"tail", "0o17", "15"},
      {"tail", "-0b101", "-5"},
      {"tail", "+0X_1f", "31"},
      {"tail", "1_000", "1000"},
      {"tail", "0", "0"},
      {"tail", "1__0", "parse error"},
      {"tail", "_1", "parse error"},
      {"tail", "1_", "parse error"},
      {"tail", "08", "parse error"},
      {"tail", "0x", "parse error"},
      {"tail", "", "parse error"},
      {"tail", " 1", "parse error"},
      {"ratio", ".5", "0.5"},
      {"ratio", "5.", "5"},
      {"ratio", "-1_000.25", "-1000.25"},
      {"ratio", "0x1.8p1", "3"},
      {"ratio", "0x_1p-2", "0.25"},
      {"ratio", "1E-400", "0"},  // an underflow is no error in Go
      {"ratio", "1e400", "value out of range"},
      {"ratio", "NaN", "parse error"},
      {"ratio", "-Inf", "parse error"},
      {"ratio", "infinity", "parse error"},
      {"ratio", "0x1.8", "parse error"},  // a hex mantissa needs an exponent
      {"ratio", "1.2.3", "parse error"},
      {"ratio", "1e", "parse error"},
      {"ratio", "1_.5", "parse error"},
      {"ratio", ".", "parse error"},
      {"timeout", "90s", "1m30s"},
      {"timeout", "5", "parse error"},
      {"name", "", ""},
  };
  // The value is passed as a word of its own, so even an empty one or one that starts with a dash
  // arrives as given.
  for (const auto& c : cases) {
    Options o;
    auto r = o.set.parse({"-" + c.option, c.value});
    std::string got = r.ok() ? o.set.lookup(c.option)->valueText() : r.message();
    const std::string prefix = "invalid value \"" + c.value + "\" for flag -" + c.option + ": ";
    // Cuts the fixed start off the message so that the table holds just the reason. A message with
    // another start stays whole and fails the comparison.
    if (!r.ok() && got.starts_with(prefix)) got = got.substr(prefix.size());
    EXPECT_EQ(got, c.want) << c.option << " " << c.value;
  }
}

TEST(OptionSetTest, ReportsErrorsWithTheUsage) {
  struct Case {
    Words words;
    std::string message;
  };
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x", "-v"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-v", "-tail"}, "flag needs an argument: -tail"},
      {{"-tail", "abc"}, "invalid value \"abc\" for flag -tail: parse error"},
      {{"-ratio", "1e999"}, "invalid value \"1e999\" for flag -ratio: value out of range"},
      {{"-timeout", "soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-v=x"}, "invalid boolean value \"x\" for -v: parse error"},
      {{"-json=\"\t"}, "invalid boolean value \"\\\"\\t\" for -json: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
  };
  // The message must be the same in the result, in the error and on the stream, where it is
  // printed once and followed by the full usage.
  for (const auto& c : cases) {
    Options o;
    auto r = o.set.parse(c.words);
    EXPECT_EQ(r.outcome(), ParseResult::Outcome::kError) << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(o.out.str(), c.message + "\n" + std::string(kUsage));
  }
}

// Help is a separate outcome and not an error on the stream: no message precedes the usage. It is
// recognized after other options and also with a value, as in -help=1.
TEST(OptionSetTest, HelpPrintsOnlyTheUsage) {
  for (const Words& words : {Words{"-h"}, Words{"--help"}, Words{"-v", "-help=1"}}) {
    Options o;
    auto r = o.set.parse(words);
    EXPECT_TRUE(r.help()) << words.back();
    EXPECT_EQ(r.message(), "flag: help requested");
    EXPECT_TRUE(base::is(r.error(), ErrHelp));
    EXPECT_EQ(o.out.str(), kUsage);
  }
}

// A set may define h for itself, and then -h is no longer a request for help; -help is not defined
// here and still is one.
TEST(OptionSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  std::ostringstream out;
  OptionSet set("x", out);
  auto& h = set.toggle("h", false, "");
  ASSERT_TRUE(set.parse({"-h"}).ok());
  EXPECT_TRUE(h);
  EXPECT_TRUE(set.parse({"-help"}).help());
}

TEST(OptionSetTest, UsageLayout) {
  Options named;
  Options unnamed("");
  // The option list is the usage without its heading, so the expected text starts after the first
  // line feed of kUsage.
  EXPECT_EQ(named.set.defaultsText(), kUsage.substr(kUsage.find('\n') + 1));
  named.set.usage();
  EXPECT_EQ(named.out.str(), kUsage);
  unnamed.set.usage();
  EXPECT_EQ(unnamed.out.str(), "Usage:\n" + named.set.defaultsText());

  // Zero defaults are left out; negative zero is not the zero value.
  std::ostringstream out;
  // A word in a pair of backquotes names the value even for a switch, while a single backquote is
  // ordinary text. Zero defaults such as 0 and 0s are not printed, but -0 is.
  OptionSet set("x", out);
  set.toggle("ab", false, "`word` for a switch");
  set.real("f", -0.0, "");
  set.duration("d", 0s, "a `lone quote");
  set.integer("n", 0, "");
  EXPECT_EQ(set.defaultsText(),
            "  -ab word\n    \tword for a switch\n"
            "  -d duration\n    \ta `lone quote\n"
            "  -f float\n    \t (default -0)\n"
            "  -n int\n    \t\n");
}

// The callback runs for help and after an error alike. In the second case the message is already
// on the stream, so "custom help" comes after it.
TEST(OptionSetTest, CustomUsageReplacesTheDefault) {
  std::ostringstream out;
  OptionSet set("x", out, [&] { out << "custom help\n"; });
  EXPECT_TRUE(set.parse({"-h"}).help());
  EXPECT_FALSE(set.parse({"-y"}).ok());
  EXPECT_EQ(out.str(), "custom help\nflag provided but not defined: -y\ncustom help\n");
}

// A set without options prints the command's usage line instead of an
// empty option list; one with options keeps the option list.
TEST(OptionSetTest, UsageLineStandsInForAnEmptyOptionList) {
  std::ostringstream out;
  OptionSet bare("cluster use", out);
  bare.setUsageLine("usage: tarvik cluster use <name-or-id>\n");
  EXPECT_TRUE(bare.parse({"--help"}).help());
  EXPECT_FALSE(bare.parse({"-y"}).ok());
  EXPECT_EQ(out.str(),
            "usage: tarvik cluster use <name-or-id>\nflag provided but not defined: -y\n"
            "usage: tarvik cluster use <name-or-id>\n");
  // This set has options, so the usage line does not replace its option list.
  Options with;
  with.set.setUsageLine("usage: tarvik locker logs\n");
  EXPECT_TRUE(with.set.parse({"-h"}).help());
  EXPECT_EQ(with.out.str(), kUsage);
}

// Every word is used or refused: words beyond those the command takes, an
// option after them that it does not define, a global option and a value
// the command cannot honour.
TEST(OptionSetTest, RefusesWhatTheCommandDoesNotTake) {
  constexpr std::string_view kLine = "usage: tarvik cluster runbook run <id>\n";
  // takes is the number of plain words the command accepts, and out is everything the set writes,
  // so an empty string also proves that nothing was printed.
  struct Case {
    std::size_t takes;
    Words words;
    ParseResult::Outcome outcome;
    std::string out;
  };
  // A known option after the last word gets the bare usage line, while an unknown one there is
  // named first. For a global option the hint is built from the name of the set and shows where
  // the option belongs; --config also shows that it takes a path. In the last case any number of
  // words is allowed, so --c after a plain word is just one more word.
  const Case cases[] = {
      {0, {}, ParseResult::Outcome::kOk, ""},
      {1, {"a"}, ParseResult::Outcome::kOk, ""},
      {1, {"-enabled=true", "a"}, ParseResult::Outcome::kOk, ""},
      {0, {"a"}, ParseResult::Outcome::kError, std::string(kLine)},
      {1, {"a", "b"}, ParseResult::Outcome::kError, std::string(kLine)},
      {1, {"a", "--enabled"}, ParseResult::Outcome::kError, std::string(kLine)},
      {1,
       {"a", "--dry"},
       ParseResult::Outcome::kError,
       "flag provided but not defined: -dry\n" + std::string(kLine)},
      {1, {"a", "-h"}, ParseResult::Outcome::kHelp, std::string(kLine)},
      {1,
       {"--json", "a"},
       ParseResult::Outcome::kError,
       "flag provided but not defined: -json\n--json is a global option: give it before the "
       "command word, as in tarvik --json cluster runbook run\n" +
           std::string(kLine)},
      {1,
       {"a", "--config=x"},
       ParseResult::Outcome::kError,
       "flag provided but not defined: -config\n--config is a global option: give it before the "
       "command word, as in tarvik --config <path> cluster runbook run\n" +
           std::string(kLine)},
      {0,
       {"--enabled=false"},
       ParseResult::Outcome::kError,
       "invalid boolean value \"false\" for -enabled: always on\n" + std::string(kLine)},
      {OptionSet::kAnyWords, {"a", "b", "--c"}, ParseResult::Outcome::kOk, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The usage callback and the usage line hold the same text, so the expected output is the same
    // whichever of the two is printed.
    OptionSet set("cluster runbook run", out, [&] { out << kLine; });
    set.setUsageLine(kLine);
    set.toggle("enabled", true, "");
    // Limits a switch to one value: --enabled=true passes, and --enabled=false is refused with the
    // reason given here.
    set.only("enabled", "true", "always on");
    set.takesWords(c.takes);
    auto r = set.parse(c.words);
    EXPECT_EQ(r.outcome(), c.outcome) << ::testing::PrintToString(c.words);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.words);
  }
}

// A bounded integer out of its range is refused with Go's invalid-value
// message and the range, then the usage; the bounds themselves are taken.
TEST(OptionSetTest, ABoundedIntegerOutOfItsRangeIsRefused) {
  struct Case {
    Words words;
    std::string refusal;  // "" when taken
  };
  // count has a lower bound only, so the largest 64-bit value passes. port is tried on both sides
  // of its limits: 0 and 65536 are refused, 65535 is taken.
  const Case cases[] = {
      {{"-count", "1"}, ""},
      {{"-count=-1"}, "invalid value \"-1\" for flag -count: must be 1 or more"},
      {{"-count", "0"}, "invalid value \"0\" for flag -count: must be 1 or more"},
      {{"-count", "9223372036854775807"}, ""},
      {{"-port", "0"}, "invalid value \"0\" for flag -port: must be from 1 to 65535"},
      {{"-port", "65535"}, ""},
      {{"-port", "65536"}, "invalid value \"65536\" for flag -port: must be from 1 to 65535"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    OptionSet set("bounded", out);
    set.integer("count", 5, "Count");
    set.integer("port", 22, "Port");
    set.within("count", 1);
    set.within("port", 1, 65535);
    auto r = set.parse(c.words);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << out.str();
      EXPECT_EQ(out.str(), "");
      continue;
    }
    EXPECT_EQ(r.outcome(), ParseResult::Outcome::kError) << c.refusal;
    EXPECT_EQ(r.message(), c.refusal);
    EXPECT_TRUE(out.str().starts_with(c.refusal + "\nUsage of bounded:\n")) << out.str();
    // Cuts the option name out of the first word. In "-count=-1" the "=" is at index 6, so five
    // characters from index 1 give count. Without a "=" the length is huge and substr stops at the
    // end of the word. A refused value must not count as given.
    EXPECT_FALSE(set.was(c.words.front().substr(1, c.words.front().find('=') - 1)));
  }
  std::ostringstream out;
  OptionSet set("bounded", out);
  set.text("name", "", "");
  // A range on a text option or on an undefined name is a mistake in the program and not in the
  // input, so it throws when the set is built.
  EXPECT_THROW(set.within("name", 0, 1), std::logic_error);
  EXPECT_THROW(set.within("nope", 0, 1), std::logic_error);
}

// A bounded real is compared as given: a fraction past the bound is
// refused, the bounds are taken, and with no upper bound any size is.
TEST(OptionSetTest, ABoundedRealOutOfItsRangeIsRefused) {
  // The value is not rounded before the comparison, so 100.5 is past 100, and the message repeats
  // it as typed: -1e-9 stays -1e-9.
  const std::pair<Words, std::string> cases[] = {
      {{"-share", "0"}, ""},
      {{"-share", "100"}, ""},
      {{"-share", "-0.5"}, "invalid value \"-0.5\" for flag -share: must be from 0 to 100"},
      {{"-share=100.5"}, "invalid value \"100.5\" for flag -share: must be from 0 to 100"},
      {{"-rate", "1e300"}, ""},
      {{"-rate", "-1e-9"}, "invalid value \"-1e-9\" for flag -rate: must be 0 or more"},
  };
  for (const auto& [words, refusal] : cases) {
    std::ostringstream out;
    OptionSet set("bounded", out);
    set.real("share", 50, "Share");
    set.real("rate", 0, "Rate");
    set.within("share", 0, 100);
    // Only a lower bound is given, which is why 1e300 passes and the refusal reads "0 or more"
    // instead of a range.
    set.within("rate", 0);
    auto r = set.parse(words);
    if (refusal.empty()) {
      EXPECT_TRUE(r.ok()) << out.str();
      continue;
    }
    EXPECT_EQ(r.message(), refusal);
    EXPECT_TRUE(out.str().starts_with(refusal + "\nUsage of bounded:\n")) << out.str();
    EXPECT_FALSE(set.was("share") || set.was("rate"));
  }
}

// An option set by the program counts as given and survives a later parse() that does not name it,
// so tail=7 appears beside the parsed ones. visit() shows the given options, visitAll() every
// defined one, both sorted by name.
TEST(OptionSetTest, SetAndVisit) {
  Options o;
  ASSERT_TRUE(o.set.set("tail", "7"));
  ASSERT_TRUE(o.set.parse({"-v", "-name", "n"}).ok());
  EXPECT_EQ(o.given(), "name=n tail=7 v=true");
  // set() returns its error to the caller: the message has no "invalid value" start, and neither
  // it nor a usage goes to the stream.
  EXPECT_EQ(o.set.set("nope", "1").error().message(), "no such flag -nope");
  EXPECT_EQ(o.set.set("tail", "x").error().message(), "parse error");

  std::string all;
  o.set.visitAll([&](const Option& opt) { all += opt.name + " "; });
  EXPECT_EQ(all, "color json mode name ratio tag tail timeout v ");
  EXPECT_EQ(o.out.str(), "");
}

// An option the grant table neither declares neutral nor gives an entry is
// refused from the chat before its value is read; a neutral one is the
// chat's to give, under an alias of its command too; outside the chat
// every option is its command's to read.
TEST(OptionSetTest, AnOptionTheGrantTableLeftUndecidedIsRefusedFromTheChat) {
  // The same option name can be settled for one command and not for another, so each case names
  // its set. want_out is the complete output: this refusal is not followed by a usage text.
  struct Case {
    std::string set_name, option;
    bool chat;
    std::string want_out;
    bool ok;
  } cases[] = {
      {"cluster frobnicate", "level", true,
       "`cluster frobnicate --level` is not available from the chat\n", false},
      {"cluster frobnicate", "level", false, "", true},
      {"cluster change-history", "level", true,
       "`cluster change-history --level` is not available from the chat\n", false},
      {"cluster change-history", "tail", true, "", true},
      {"cluster tag del", "tags", true, "", true},
      {"cluster schedule add", "cmd", true, "", true},
  };
  for (const auto& c : cases) {
    // Both spellings are tried, the value as the next word and after "=", since a check of only
    // one would leave the other open.
    for (const Words& words : {Words{"--" + c.option, "x"}, Words{"-" + c.option + "=x"}}) {
      std::ostringstream out;
      OptionSet set(c.set_name, out);
      auto& value = set.text(c.option, "", "A value");
      // Holds a scope only in the chat cases; it ends with the iteration, so the next case starts
      // outside the chat.
      std::optional<ChatLineScope> scope;
      if (c.chat) scope.emplace(true);
      auto r = set.parse(words);
      EXPECT_EQ(r.ok(), c.ok) << c.set_name << " " << words[0];
      EXPECT_EQ(out.str(), c.want_out) << c.set_name << " " << words[0];
      // A refused value must not reach the storage, which therefore still holds its empty default.
      EXPECT_EQ(value, c.ok ? "x" : "") << c.set_name << " " << words[0];
    }
  }
}

TEST(OptionSetTest, ALocalPathIsTextOutsideTheChatAndRefusedInIt) {
  struct Case {
    Words words;
    bool chat;
    std::string want_out;  // what the set writes
    bool ok;
  } cases[] = {
      {{"--out", "/tmp/r.csv", "x"}, false, "", true},
      {{"-out=/tmp/r.csv"}, false, "", true},
      {{"--out", "/tmp/r.csv"}, true, "running `cluster report export --out` from bot channel is blocked\n", false},
      {{"-out=/tmp/r.csv"}, true, "running `cluster report export --out` from bot channel is blocked\n", false},
      // Given blank it still names the option of a local path.
      {{"--format", "csv", "--out="}, true,
       "running `cluster report export --out` from bot channel is blocked\n", false},
      // Options of other kinds are the chat's to give.
      {{"--format", "csv", "x"}, true, "", true},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    OptionSet set("cluster report export", out);
    auto& format = set.text("format", "json", "Output format");
    // Behaves like a text option but is marked as a path on this machine, which is what parse()
    // looks at while the chat is active.
    auto& path = set.localPath("out", "", "Output file path");
    set.takesWords(OptionSet::kAnyWords);
    std::optional<ChatLineScope> scope;
    if (c.chat) scope.emplace(true);
    auto r = set.parse(c.words);
    EXPECT_EQ(r.ok(), c.ok) << c.words[0];
    EXPECT_EQ(out.str(), c.want_out) << c.words[0];
    // The path is checked only where the option was given; otherwise it keeps its empty default.
    if (c.ok && set.was("out")) {
      EXPECT_EQ(path, "/tmp/r.csv");
    }
    if (c.ok) {
      EXPECT_EQ(format, set.was("format") ? "csv" : "json");
    }
  }
  // Its usage reads as a text option's; set() is the caller's own choice.
  std::ostringstream out;
  OptionSet set("cluster graph", out);
  auto& path = set.localPath("out", "./g.png", "Output PNG path");
  EXPECT_EQ(set.defaultsText(), "  -out string\n    \tOutput PNG path (default \"./g.png\")\n");
  EXPECT_EQ(set.lookup("out")->kind, OptionKind::kLocalPath);
  // Even with the chat active, set() stores the path, because the refusal belongs to parse() and
  // the words of a line.
  ChatLineScope chat(true);
  ASSERT_TRUE(set.set("out", "/x.png"));
  EXPECT_EQ(path, "/x.png");
}

// Scopes nest. An inner one opened with false does not switch the chat off, and its end does not
// either; only the end of the outer scope does. A scope opened with false outside the chat leaves
// it inactive.
TEST(OptionSetTest, AChatLineScopeHoldsForTheLinesItStarts) {
  EXPECT_FALSE(ChatLineScope::active());
  {
    ChatLineScope chat(true);
    EXPECT_TRUE(ChatLineScope::active());
    {
      ChatLineScope inner(false);  // a task the chat's line runs
      EXPECT_TRUE(ChatLineScope::active());
    }
    EXPECT_TRUE(ChatLineScope::active());
  }
  EXPECT_FALSE(ChatLineScope::active());
  ChatLineScope terminal(false);
  EXPECT_FALSE(ChatLineScope::active());
}

// A name can be defined once only. A leading dash or a "=" in it would make the option impossible
// to give, since parse() strips the dashes and splits at the first "=".
TEST(OptionSetTest, RefusesBadDefinitions) {
  std::ostringstream out;
  OptionSet set("x", out);
  set.toggle("v", false, "");
  EXPECT_THROW(set.integer("v", 0, ""), std::logic_error);
  EXPECT_THROW(set.text("-a", "", ""), std::logic_error);
  EXPECT_THROW(set.text("a=b", "", ""), std::logic_error);
}

// A secret option is declared on its definition, by an entry of the one
// table of secret options whose values the masker masks; a plain text
// option cannot take such a name, so a secret can never be defined as
// plain text and shown.
TEST(OptionSetTest, ASecretOptionIsDeclaredAndItsValueMasked) {
  std::ostringstream out;
  // The caller picks an entry of the table and not a name, so the option's name and the masker's
  // list come from the same place.
  OptionSet set("x", out);
  auto& password = set.secret(base::SecretOption::kPassword, "", "SSH password");
  set.secret(base::SecretOption::kKeyPassphrase, "", "passphrase");
  set.text("user", "", "user");
  ASSERT_TRUE(set.parse({"--password", "Pw1", "--user", "u"}).ok());
  // parse() stores the real value; the masking happens only in text that is passed through
  // maskSecrets.
  EXPECT_EQ(password, "Pw1");
  EXPECT_TRUE(set.lookup("password")->secret);
  EXPECT_TRUE(set.lookup("key-passphrase")->secret);
  EXPECT_FALSE(set.lookup("user")->secret);
  EXPECT_EQ(base::maskSecrets("x --password Pw1 --key-passphrase=Kp2 --user u"),
            "x --password *** --key-passphrase=*** --user u");
  // Every secret option the table holds, defined and given, is masked.
  for (std::size_t i = 0; i < base::kSecretOptionNames.size(); ++i) {
    OptionSet one("x", out);
    // The loop index is used as the enumerator, which needs the enum to count from 0 in the order
    // of the name table.
    const auto option = static_cast<base::SecretOption>(i);
    auto& value = one.secret(option, "", "secret");
    const std::string name(base::secretOptionName(option));
    ASSERT_TRUE(one.parse({"--" + name, "S3cr3t"}).ok()) << name;
    EXPECT_EQ(value, "S3cr3t");
    // Both spellings have to be masked: the value as the next word after two dashes, and after "="
    // with a single dash.
    EXPECT_EQ(base::maskSecrets("x --" + name + " S3cr3t -" + name + "=S3cr3t"),
              "x --" + name + " *** -" + name + "=***");
  }
  // The name is refused whatever the kind of option, text, local path or switch, and in any case,
  // as Sftp-Password shows. Like the other mistakes in a definition it throws at once, before any
  // words are parsed.
  EXPECT_THROW(set.text("token", "", ""), std::logic_error);
  EXPECT_THROW(set.text("Sftp-Password", "", ""), std::logic_error);
  EXPECT_THROW(set.localPath("password", "", ""), std::logic_error);
  EXPECT_THROW(set.toggle("token", false, ""), std::logic_error);
}

}  // namespace
}  // namespace tarvik::cli

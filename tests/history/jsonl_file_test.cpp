// The line handling all three stores share, exercised through them.
#include "history/jsonl_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

#include "base/fs.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"
#include "history/network_line.h"
#include "history/network_store.h"
#include "history/record_text.h"
#include "support/temp_dir.h"

namespace tarvik::history {
namespace {

using tarvik::testing::readAll;
using tarvik::testing::TempDir;

// Builds a minimal network record. The one interface entry matters, because a load drops a
// snapshot whose interface list is empty. The stamp is pasted in as it is, so it must not hold a
// quote or a backslash.
std::string line(std::string_view stamp) {
  return R"({"timestamp":")" + std::string(stamp) + R"(","interfaces":[{"interface":"e"}]})";
}

// The time stamps Load returns, as UTC text.
std::vector<std::string> loadStamps(const TempDir& tmp, const std::string& content,
                                    base::Time since) {
  auto store = NetworkStore::NewNetworkStore(tmp.path());
  EXPECT_TRUE(base::fs::mkdirAll(store.dir()));
  // This literal path has to be the file that the store looks up for the name n. If the store's
  // layout changes, the load finds no file and the tests see an empty list.
  tmp.write("history/network/n.jsonl", content);
  auto loaded = store.Load("n", since);
  EXPECT_TRUE(loaded) << loaded.error().message();
  std::vector<std::string> out;
  // A failed load is already reported by the EXPECT above. The empty vector lets the helper return
  // normally, so the caller's comparison fails too instead of reading a value that is not there.
  for (const auto& r : loaded.value_or(std::vector<NetworkSnapshot>{})) {
    // Going through UTC makes stamps written at different offsets comparable as text:
    // 12:00:00+02:00 comes out as 10:00:00Z.
    out.push_back(r.timestamp.utc().rfc3339Nano());
  }
  return out;
}

TEST(JsonlFileTest, DamagedLinesAreSkipped) {
  TempDir tmp;
  // In order: an empty line, a line of spaces, a whole record ended by CR LF, plain text, a record
  // cut after 30 characters (16 characters into its stamp), JSON of the wrong shape, a record with
  // text after it, and a whole record with no line feed. The two damaged records have stamps of
  // their own, 10:00:01 and 10:00:02, so the result shows which one got through.
  const std::string content = "\n   \n" + line("2024-05-01T10:00:00Z") + "\r\n" + "not json\n" +
                              line("2024-05-01T10:00:01Z").substr(0, 30) + "\n" + "[1,2]\n" +
                              line("2024-05-01T10:00:02Z") + " x\n" + line("2024-05-01T10:00:03Z");
  EXPECT_EQ(loadStamps(tmp, content, {}),
            (std::vector<std::string>{"2024-05-01T10:00:00Z", "2024-05-01T10:00:03Z"}));
}

TEST(JsonlFileTest, SinceKeepsRecordsStampedAtOrAfterIt) {
  TempDir tmp;
  const base::Time since = base::Time::fromCivil(2024, 5, 1, 10, 0, 0);
  // Here the stamp comes last in the line. The bound has to hold for the decoded time, wherever
  // the key stands in the object.
  const std::string other_shape =
      R"({"interfaces":[{"interface":"e"}],"timestamp":"2024-05-01T09:59:59.999999999Z"})";
  const std::string content =
      line("2024-05-01T09:59:59.999999999Z") + "\n" +       // 1 ns before: dropped
      other_shape + "\n" +                                  // same, keys in another order
      line("2024-05-01T11:59:59.999999999+02:00") + "\n" +  // 1 ns before, at +02:00
      line("2024-05-01T12:00:00+02:00") + "\n" +            // exactly since, at +02:00
      line("2024-05-01T10:00:00Z") + "\n" +                 // exactly since
      line("2024-05-01T09:00:00Z") + "\n" +                 // out of order: dropped
      line("2024-05-01T10:00:00.000000001Z") + "\n";
  // The two equal stamps are the +02:00 line and the Z line that name the bound itself. Both stay,
  // in file order, so the comparison is by instant, includes the bound and does not merge
  // duplicates.
  EXPECT_EQ(loadStamps(tmp, content, since),
            (std::vector<std::string>{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z",
                                      "2024-05-01T10:00:00.000000001Z"}));
  // The zero time means no bound. All seven lines load, which proves that the four missing above
  // were dropped by the bound and not because they failed to decode.
  EXPECT_EQ(loadStamps(tmp, content, {}).size(), 7u);
}

TEST(JsonlFileTest, OverlongLineIsSkippedAndTheRestRead) {
  TempDir tmp;
  // A well-formed record, but past the 8 MiB line limit.
  const std::string huge = R"({"timestamp":"2024-05-01T10:00:01Z","interfaces":[{"interface":")" +
                           std::string(std::size_t{8} << 20, 'a') + R"("}]})";
  // The long line stands between two short ones, so the reader must find its end and pick up again
  // at the right place. Its stamp, 10:00:01, would show up in the middle if it were loaded.
  const std::string content =
      line("2024-05-01T10:00:00Z") + "\n" + huge + "\n" + line("2024-05-01T10:00:02Z") + "\n";
  EXPECT_EQ(loadStamps(tmp, content, {}),
            (std::vector<std::string>{"2024-05-01T10:00:00Z", "2024-05-01T10:00:02Z"}));
}

TEST(JsonlFileTest, ConcurrentAppendersLeaveWholeLines) {
  TempDir tmp;
  auto store = NetworkStore::NewNetworkStore(tmp.path());
  constexpr int kLines = 1000;
  // Reports failure by its return value and not by a test assertion, because it also runs in the
  // child process, whose assertion results would not reach the parent's test run.
  auto appendAll = [&](const char* iface) {
    for (int i = 0; i < kLines; ++i) {
      // The stamps start at 2024-05-01T10:00:00Z and go up by one second. Parent and child write
      // the same stamps, so the interface name is what tells their records apart.
      NetworkSnapshot s{base::Time::fromUnix(1714557600 + i), {{iface, 1.25, 2.5, 7, 8}}};
      if (!store.Append("n", s)) return false;
    }
    return true;
  };
  // Separate processes share no lock in memory, so whatever keeps the lines whole has to work
  // through the file itself.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must leave here, or it would run the rest of the test as a second parent. _exit also
  // skips exit handlers and the flushing of stdio buffers copied from the parent. The outcome
  // travels as exit status 0 or 1.
  if (child == 0) _exit(appendAll("child") ? 0 : 1);
  EXPECT_TRUE(appendAll("parent"));
  int status = 0;
  // Waiting comes before reading, so that all the child's appends are in the file when the lines
  // are counted.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The two counts catch different damage. The raw count shows a lost line feed or a missing
  // append. The load shows lines with mixed bytes, which are skipped without an error and would
  // leave fewer than 2000 records.
  std::istringstream in(readAll(store.Path("n")));
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 2 * kLines);
  auto loaded = store.Load("n", {});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), std::size_t{2 * kLines});
}

TEST(JsonlFileTest, MissingFileLoadsNothingAndCreatesNothing) {
  TempDir tmp;
  auto store = AvailabilityStore::NewAvailabilityStore(tmp.path());
  auto loaded = store.Load("n", {});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  // Looks at the top directory and not just at the store's own, so a read that leaves even an
  // empty parent behind fails the test.
  EXPECT_FALSE(base::fs::exists(tmp.file("history")));
}

// One failure of each kind per store: the network store wraps every error,
// the other two only read errors.
TEST(JsonlFileTest, ErrorsCarryEachStoresContext) {
  TempDir tmp;
  const std::string f = tmp.write("f", "");  // a file where a directory should be
  struct Store {
    std::string dir;
    std::function<base::Status(const std::string& base)> append;
    std::function<base::Status(const std::string& base)> load;
  };
  // Wraps a store of any type as the same two functions, so one loop can treat all three alike.
  // The store is built anew inside each function, which lets a case run first on a base that is a
  // file and then on a proper directory.
  auto make = [](auto newStore, auto record) {
    return Store{newStore("/x").dir(),
                 [=](const std::string& b) { return newStore(b).Append("n", record); },
                 [=](const std::string& b) {
                   auto r = newStore(b).Load("n", {});
                   // Drops the loaded records and keeps the error, so that append and load can be
                   // checked through the same message helper.
                   return r ? base::Status{} : base::fail(r.error());
                 }};
  };
  const Store net = make([](const std::string& b) { return NetworkStore::NewNetworkStore(b); },
                         NetworkSnapshot{{}, {{"e", 0, 0, 0, 0}}});
  const Store avail =
      make([](const std::string& b) { return AvailabilityStore::NewAvailabilityStore(b); },
           AvailabilitySnapshot{});
  const Store cap = make([](const std::string& b) { return CapacityStore::NewCapacityStore(b); },
                         CapacitySnapshot{{}, {{"/", 1, 2}}});
  // Cuts the three characters of /x/ off the directory, leaving the store's path below its base:
  // /x/history/network becomes history/network.
  auto sub = [](const Store& s) { return s.dir.substr(std::string("/x/").size()); };
  auto message = [](const base::Status& st) { return st ? "ok" : st.error().message(); };

  // An empty prefix means that the store passes the error on in its original words. The members
  // are references, so the stores above must outlive the table.
  const struct {
    const Store& store;
    std::string create_dir, open, scan;
  } cases[] = {
      {net, "create history dir: ", "open history file: ", "scan history file: "},
      {avail, "", "", "scan availability: "},
      {cap, "", "", "scan capacity: "},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.path() + "/" + sub(c.store) + "/n.jsonl";
    // The base is a regular file, so append already fails while making directories, and the
    // message names the base. A load makes no directories, so it fails later, at the open, and
    // names the full path of the node's file.
    EXPECT_EQ(message(c.store.append(f)), c.create_dir + "mkdir " + f + ": not a directory");
    EXPECT_EQ(message(c.store.load(f)),
              c.open + "open " + f + "/" + sub(c.store) + "/n.jsonl: not a directory");
    ASSERT_TRUE(base::fs::mkdirAll(path));  // the node's file is a directory
    // Refused by the data directory's trust rule, in its own words.
    const std::string refusal = "refusing history file " + path +
                                ": it is a directory, not a regular file; move it aside with: mv '" +
                                path + "' '" + path + ".untrusted'";
    // The refusal is expected without a prefix for all three stores, even the network store, and
    // in the same words for append and load.
    EXPECT_EQ(message(c.store.append(tmp.path())), refusal);
    EXPECT_EQ(message(c.store.load(tmp.path())), refusal);
  }
}

// A record of the shape the stores write: a time stamp first.
struct Note {
  base::Time timestamp;
  std::string note;
};
constexpr auto kNoteFields = std::to_array<base::json::Field<Note>>({
    base::json::field<&Note::timestamp>("timestamp"),
    base::json::field<&Note::note>("note"),
});
// This overload and the recordText below let the scan templates treat Note just as they treat
// NetworkSnapshot.
base::Status readJson(base::json::Value v, Note& out, std::string_view key) {
  return base::json::readObject(v, out, kNoteFields, key);
}

// Scans are compared by this text alone, so it has to contain every field. A field left out could
// differ between two scans unnoticed.
std::string recordText(const Note& r) { return r.timestamp.utc().rfc3339Nano() + " " + r.note; }

// What a scan visits, as text, up to `stop_after` records (all when 0).
template <class Record>
std::vector<std::string> visited(
    const std::function<void(const std::function<bool(Record&&)>&)>& scan, std::size_t stop_after) {
  std::vector<std::string> out;
  scan([&](Record&& r) {
    out.push_back(recordText(r));
    // Returning false asks the scan to stop. With a limit of 17, the first 16 calls return true
    // and the 17th, whose record is already stored, returns false. A scan that went on regardless
    // would yield more than 17 entries and fail the comparison.
    return stop_after == 0 || out.size() < stop_after;
  });
  return out;
}

// Scans `dir`/n.jsonl with threads of every shape, from the zero time and
// from each of `since`, whole and stopped early: each time exactly what a
// line-by-line scan through the JSON decoder visits.
template <class Record>
void expectParallelScanMatchesLineByLine(const std::string& dir, const StoreRules<Record>& rules,
                                         const std::vector<base::Time>& since) {
  const std::string file = storePath(dir, "n");
  std::vector<base::Time> froms = {base::Time{}};
  froms.insert(froms.end(), since.begin(), since.end());
  for (base::Time from : froms) {
    for (std::size_t stop : {std::size_t{0}, std::size_t{17}}) {
      // The line-by-line reference.
      auto reference = visited<Record>(
          [&](const std::function<bool(Record&&)>& fn) {
            // One parser serves the whole scan. A parsed document lives in the parser's buffers
            // until the next parse, so the record must be read out before the next line.
            simdjson::dom::parser parser;
            ASSERT_TRUE(base::fs::scanLines(file, {.max_line = std::size_t{8} << 20}, [&](std::string_view raw) {
              auto doc = base::json::parse(parser, base::trimSpace(raw));
              // True means go on with the next line, so damaged, early and unwanted records are
              // passed over, and the scan ends early only when fn returns false.
              if (!doc) return true;
              // A new record for each line, so that a key missing from one line cannot show the
              // value of the line before.
              Record r{};
              if (!readJson(*doc, r, "")) return true;
              if (!from.isZero() && r.timestamp < from) return true;
              if (!rules.keep(r)) return true;
              return fn(std::move(r));
            }));
          },
          stop);
      // Guards against an empty comparison: the whole scan must visit over 1000 records, and the
      // stopped one must really reach its 17th.
      ASSERT_GT(reference.size(), stop == 0 ? 1000u : 16u);
      // Varies the number of workers, the block and the smallest piece, and ends with the
      // defaults. None of these may change what is visited.
      for (const ScanThreads& threads :
           {ScanThreads{.workers = 1}, ScanThreads{.workers = 4, .block = 700, .min_piece = 64},
            ScanThreads{.workers = 3, .block = 1 << 16, .min_piece = 1}, ScanThreads{}}) {
        auto parallel = visited<Record>(
            [&](const std::function<bool(Record&&)>& fn) {
              ASSERT_TRUE(scanRecords<Record>(dir, "n", from, rules, fn, threads));
            },
            stop);
        // Both sides are vectors, so order counts as well as content: several workers must still
        // deliver the records in file order.
        EXPECT_EQ(parallel, reference) << threads.workers << " workers, block " << threads.block
                                       << ", since " << from.rfc3339Nano();
      }
    }
  }
}

TEST(JsonlFileTest, ParallelScanVisitsExactlyWhatALineByLineScanDoes) {
  TempDir tmp;
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 3600 have no common factor, so the 3000 values are all different seconds of the
    // hour. For example, i = 1 gives 719, which is 10:11:59, and i = 2 gives 1438, which is
    // 10:23:58.
    const int second = i * 7919 % 3600;  // out of order
    const std::string stamp = fmt::format("2024-05-01T10:{:02}:{:02}Z", second / 60, second % 60);
    const std::string rec =
        R"({"timestamp":")" + stamp + R"(","note":"n)" + std::to_string(i) + R"("})";
    switch (i % 11) {
      case 0: content += rec + "\n" + rec + "\n"; break;               // duplicate
      case 1: content += rec.substr(0, rec.size() / 2) + "\n"; break;  // damaged
      case 2: content += "  \n" + rec + "\r\n"; break;
      case 3: content += R"({"timestamp":")" + stamp + "\"}\n"; break;  // not kept
      default: content += rec + "\n";
    }
    if (i == 1500) {  // overlong
      content += R"({"timestamp":"2024-05-01T10:00:00Z","note":")" +
                 std::string(std::size_t{8} << 20, 'a') + "\"}\n";
    }
  }
  // Later than all the other stamps, so it passes the bound as well. It checks that a last line
  // ended by the end of the file is still visited.
  content += R"({"timestamp":"2024-05-01T11:00:00Z","note":"last"})";  // no line feed
  tmp.write("notes/n.jsonl", content);
  // Records without a note decode well and are then dropped by keep, which is a different path
  // from that of damaged lines. No quick decoder is set here.
  const StoreRules<Note> rules{.errors = {.scan = "scan"},
                               .keep = [](const Note& r) { return !r.note.empty(); },
                               .reserve = 0};
  expectParallelScanMatchesLineByLine(tmp.file("notes"), rules,
                                      {base::Time::fromCivil(2024, 5, 1, 10, 30, 0)});
}

// The same for network lines, most of which the quick decoder takes and
// the rest of which it leaves to the JSON decoder; time stamps in every
// form around the bounds, out of order.
TEST(JsonlFileTest, ParallelScanOfNetworkLinesVisitsExactlyWhatALineByLineScanDoes) {
  TempDir tmp;
  const base::Time since = base::Time::fromCivil(2024, 5, 1, 10, 30, 0, 250'000'000);
  std::string content;
  // Changes the first match only, so in a record with three interfaces the other two stay as
  // written. Without a match the text comes back unchanged, and the case would quietly become an
  // ordinary record.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  for (int i = 0; i < 3000; ++i) {
    // Up to an hour either side of the bound, some of it exactly on it.
    base::Time t = since.add(std::chrono::seconds(i * 7919 % 7201 - 3600));
    t = t.add(std::chrono::nanoseconds(i % 5 == 0 ? 0 : (i * 104729) % 1'000'000'000 - 500'000'000));
    // Replaces the time worked out above with one at the very edge: i = 0 is 1 ns before the
    // bound, i = 34 exactly on it and i = 17 is 1 ns after it.
    if (i % 17 == 0) t = since.add(std::chrono::nanoseconds(i % 3 - 1));
    if (i % 23 == 0) t = t.add(std::chrono::hours(24 * (i % 2 == 0 ? 28 : -1)));  // days past the 28th
    // Changes the offset and not the instant: +02:00 when i % 8 is 1, -05:30 when it is 5.
    if (i % 4 == 1) t = t.in(i % 8 == 1 ? 7200 : -19800);
    NetworkSnapshot s{t, {}};
    for (int n = 0; n < 1 + i % 3; ++n) {
      // The last counter starts at the largest unsigned 64-bit value, 18446744073709551615, and
      // goes down by one for each further interface, so a decoder that went through a signed or
      // floating type would show.
      s.interfaces.push_back({fmt::format("eth{}", n), i * 0.125 + n, (i % 7) * 1e-3,
                              static_cast<std::uint64_t>(i) * 1'000'003, ~std::uint64_t{0} - n});
    }
    auto encoded = base::json::encode(s, base::JsonStyle{.indent = "", .escape_html = true});
    ASSERT_TRUE(encoded);
    const std::string rec = *encoded;
    switch (i % 13) {
      case 0: content += rec + "\n" + rec + "\n"; break;                            // duplicate
      case 1: content += rec.substr(0, rec.size() / 2) + "\n"; break;               // damaged
      case 2: content += "  \n" + rec + "\r\n"; break;
      case 3: content += replace(rec, "\"interfaces\"", "\"Interfaces\"") + "\n"; break;  // folded
      case 4: content += replace(rec, "\"rx_mbps\"", "\"x\":[1],\"rx_mbps\"") + "\n"; break;
      case 5: content += replace(rec, "\"eth0\"", "\"\\u003ceth0\\u003e\"") + "\n"; break;
      case 6: content += replace(rec, ",\"tx_drops\":", ",\"rx_drops\":1,\"tx_drops\":") + "\n"; break;
      // A run of nines goes in front of the count, so the number grows longer with i. Small i
      // still fit an unsigned 64-bit field, large ones do not.
      case 7: content += replace(rec, "\"rx_drops\":", "\"rx_drops\":99999999999") + "\n"; break;  // big
      case 8: content += replace(rec, "\"tx_mbps\":", "\"tx_mbps\":\"") + "\n"; break;   // wrong type
      case 9: content += replace(rec, "[{", "[]}\n{") + "\n"; break;  // not kept, then damaged
      default: content += rec + "\n";
    }
    if (i == 1500) {  // overlong
      content += R"({"timestamp":"2024-05-01T10:00:00Z","interfaces":[{"interface":")" +
                 std::string(std::size_t{8} << 20, 'a') + "\"}]}\n";
    }
  }
  auto store = NetworkStore::NewNetworkStore(tmp.path());
  ASSERT_TRUE(base::fs::mkdirAll(store.dir()));
  tmp.write("history/network/n.jsonl", content);
  const StoreRules<NetworkSnapshot> rules{
      .errors = {.scan = "scan"},
      .keep = [](const NetworkSnapshot& s) { return !s.interfaces.empty(); },
      .reserve = 0,
      .quick = decodeNetworkLine};
  // The bound at an offset and in UTC, on a whole second and between.
  expectParallelScanMatchesLineByLine(store.dir(), rules,
                                      {since, since.in(7200), base::Time::fromCivil(2024, 5, 1, 10, 30, 0)});

  // The store's own load is the same scan.
  for (base::Time from : {base::Time{}, since}) {
    // Load applies the store's own rules, so this holds only while the rules written out above
    // select the same records as those of the store.
    auto loaded = store.Load("n", from);
    ASSERT_TRUE(loaded);
    std::vector<std::string> got;
    for (const auto& r : *loaded) got.push_back(recordText(r));
    auto reference = visited<NetworkSnapshot>(
        [&](const std::function<bool(NetworkSnapshot&&)>& fn) {
          // One worker is enough as the reference here, since the check above has compared that
          // shape with the line-by-line scan.
          ASSERT_TRUE(scanRecords<NetworkSnapshot>(store.dir(), "n", from, rules, fn,
                                                   ScanThreads{.workers = 1}));
        },
        0);
    EXPECT_EQ(got, reference);
  }
}

}  // namespace
}  // namespace tarvik::history

// cluster change-history and cluster report export over a registry in a
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/fs.h"
#include "cli/app.h"
#include "cli/report_export.h"
#include "cluster/service_fixture.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::readAll;

struct ReportOutcome {
  int code;
  std::string out, err;
};

// Each helper call builds a new App over its own string streams, so the text of one command never
// mixes with that of the next. What carries over between calls lies on disk under the temporary
// directory, or in service_.
class ClusterReportTest : public cluster::ServiceTest {
 protected:
  // The words are those after the command name, and json stands for the global JSON switch, which
  // is not among them.
  ReportOutcome changes(const Words& words, bool json = false) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterChangeHistory(service_, words, json);
    return {code, out.str(), err.str()};
  }
  // Here the words start with the subcommand, so an empty list tests the usage line.
  ReportOutcome report(const Words& words, bool json = false) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterReport(service_, words, json);
    return {code, out.str(), err.str()};
  }
  // eu-1 (active): installed agent with port 0 (a probe fails without any
  // network), two tags, a version that reads like a formula; web: no agent,
  // a user that reads like a reference, a name with an escape sequence.
  void seedReportNodes() {
    // The ids follow the order of the names, clu_0 for eu-1 and clu_1 for web; the second argument
    // selects the active node.
    seed({"eu-1", "web"}, "clu_0");
    // The edits are made on reg and reach the commands when Replace writes it back.
    cluster::Registry reg = stored();
    reg.clusters[0].tags = {"billing", "prod"};
    reg.clusters[0].agent.installed = true;
    reg.clusters[0].agent.version = "=1+2";
    reg.clusters[1].user = "@ops";
    reg.clusters[1].name = "w\x1b[2Jeb";
    // An ASSERT in a helper returns from the helper alone, so the calling test would still go on
    // after a failure here.
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  // A null list becomes an empty vector, so a test can compare the result or call empty() on it in
  // both cases.
  std::vector<cluster::ChangeRecord> records() {
    auto r = service_.ListChanges(0).value();
    return r ? *r : std::vector<cluster::ChangeRecord>{};
  }
  static mode_t umaskNow() {
    // POSIX offers no call that just reads the mask, so it is set to 0 and put back at once. A
    // file made by another thread between the two calls would get the wide mode.
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }
};

TEST_F(ClusterReportTest, ChangeHistoryWithoutALog) {
  auto text = changes({});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "(no history)\n");
  auto json = changes({}, true);
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "null\n");

  // The file now exists but its one line is blank. The text output stays the same, while JSON
  // turns from null to an empty array, so a reader of the JSON can tell a missing log from one
  // without records.
  tmp_.write("cfg/history/changes.log", "\n");
  EXPECT_EQ(changes({}).out, "(no history)\n");
  EXPECT_EQ(changes({}, true).out, "[]\n");
}

TEST_F(ClusterReportTest, ChangeHistoryTableAndTail) {
  // The three records share the fixture's fixed clock, so their order in the output comes from the
  // order of the appends and not from their times.
  ASSERT_TRUE(service_.AppendChange("cluster.tags", "eu-1", "add=prod"));
  ASSERT_TRUE(service_.AppendChange("report.export", "out/r.csv", "csv"));
  ASSERT_TRUE(service_.AppendChange("kvm.tags", "eu-1", ""));
  // Each column is as wide as its longest cell plus two spaces: report.export has 13 characters,
  // so cluster.tags with 12 gets three spaces. The last column is not padded, which is why a
  // record without details ends in the padding of its target.
  const std::string rows[] = {
      "2026-12-15 08:30:00  cluster.tags   eu-1       add=prod\n",
      "2026-12-15 08:30:00  report.export  out/r.csv  csv\n",
      "2026-12-15 08:30:00  kvm.tags       eu-1       \n",
  };
  const std::string header = "TIME                 ACTION         TARGET     DETAILS\n";
  const std::string all = header + rows[0] + rows[1] + rows[2];
  // A tail of 0 means no limit, the same as no flag here. A tail of 2 drops the oldest record and
  // keeps the other two in log order.
  const std::pair<Words, std::string> cases[] = {
      {{}, all},
      {{"--tail", "0"}, all},
      {{"--tail", "2"}, header + rows[1] + rows[2]},
  };
  // A negative tail lists nothing it could mean: refused, not read as 0.
  auto negative = changes({"--tail=-3"});
  EXPECT_EQ(negative.code, 2);
  EXPECT_EQ(negative.out, "");
  EXPECT_TRUE(negative.err.starts_with(
      "invalid value \"-3\" for flag -tail: must be 0 or more\nUsage of cluster change-history:\n"))
      << negative.err;
  // The flag is valid but words remain after it. That is refused with the usage text alone,
  // without the "invalid value" line that a bad flag gets.
  auto left = changes({"--tail", "5", "left", "over"});
  EXPECT_EQ(left.code, 2);
  EXPECT_EQ(left.out, "");
  EXPECT_TRUE(left.err.starts_with("Usage of cluster change-history:\n")) << left.err;
  for (const auto& [words, want] : cases) {
    auto r = changes(words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, want) << words.size();
    EXPECT_EQ(r.err, "");
  }
  // The narrower table of the last record alone.
  auto last = changes({"--tail", "1"});
  // Widths are worked out after the tail is cut: with kvm.tags alone the action column falls from
  // 13 to 8 characters, and the target column to the 6 of its own heading.
  EXPECT_EQ(last.out,
            "TIME                 ACTION    TARGET  DETAILS\n"
            "2026-12-15 08:30:00  kvm.tags  eu-1    \n");
  auto json = changes({"--tail", "1"}, true);
  EXPECT_EQ(json.code, 0);
  // JSON keeps the quarter second of the clock that the table drops, and leaves out the details
  // key when the details are empty.
  EXPECT_EQ(json.out,
            "[\n  {\n    \"at\": \"2026-12-15T08:30:00.25Z\",\n    \"action\": \"kvm.tags\",\n"
            "    \"target\": \"eu-1\"\n  }\n]\n");
}

TEST_F(ClusterReportTest, ChangeHistoryCleansWhatItPrints) {
  // The details hold a terminal title sequence that runs from the escape to the bell. The table
  // must drop it whole, payload included, so "echo " and "hi" meet; dropping the two control
  // characters alone would leave "]0;x" behind.
  ASSERT_TRUE(service_.AppendChange("scheduler.add", "nightly", "echo \x1b]0;x\x07hi"));
  auto r = changes({});
  EXPECT_EQ(r.out,
            "TIME                 ACTION         TARGET   DETAILS\n"
            "2026-12-15 08:30:00  scheduler.add  nightly  echo hi\n");
  EXPECT_NE(changes({}, true).out.find("\\u001b]0;x\\u0007hi"), std::string::npos);
}

TEST_F(ClusterReportTest, ChangeHistoryErrors) {
  auto help = changes({"--tail", "x"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Usage of cluster change-history:"), std::string::npos) << help.err;
  // One line of 3 MiB (3145728 bytes) passes the limit of 2097152 bytes. A log that can't be read
  // gives exit code 1, while bad words give 2.
  tmp_.write("cfg/history/changes.log", std::string(3 * 1024 * 1024, 'x') + "\n");
  auto damaged = changes({});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.err,
            "cluster change-history: scan change history: line longer than 2097152 bytes\n");
}

TEST_F(ClusterReportTest, ExportWordsAndOptions) {
  // The subcommand is matched after trimming and without regard to case, so " EXPORT " gets as far
  // as the check of --out. A blank path counts as a missing one. The messages quote the rejected
  // word as it was typed, spaces and capitals included.
  const std::tuple<Words, int, std::string> cases[] = {
      {{}, 2, "usage: tarvik cluster report export --out ./report.json [--format json|csv]\n"},
      {{"Import"}, 2, "unknown report subcommand \"Import\"\n"},
      {{" EXPORT "}, 2, "cluster report export: --out is required\n"},
      {{"export", "--out", "  "}, 2, "cluster report export: --out is required\n"},
      {{"export", "--out", tmp_.file("r.txt"), "--format", " Xml "},
       2,
       "cluster report export: invalid --format \" Xml \"\n"},
  };
  for (const auto& [words, code, err] : cases) {
    auto r = report(words);
    EXPECT_EQ(r.code, code) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  auto help = report({"export", "-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Usage of cluster report export:"), std::string::npos) << help.err;
  // None of the refused calls, nor the help, may leave a record in the change history.
  EXPECT_TRUE(records().empty());
}

TEST_F(ClusterReportTest, ExportJSONFile) {
  seedReportNodes();
  const std::string path = tmp_.file("out/deep/r.json");
  // Neither out nor out/deep exists yet, so the export has to create both. No format is given,
  // which means JSON.
  auto r = report({"export", "--out", path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Report exported: " + path + "\n");
  EXPECT_EQ(
      readAll(path),
      "{\n  \"clusters\": [\n    {\n      \"name\": \"eu-1\",\n      \"id\": \"clu_0\",\n"
      "      \"host\": \"127.0.0.1\",\n      \"user\": \"ops\",\n      \"active\": true,\n"
      "      \"agent\": \"installed\",\n      \"agent_version\": \"=1+2\",\n"
      "      \"software\": \"-\",\n      \"tags\": [\n        \"billing\",\n        \"prod\"\n"
      "      ],\n      \"updated_at\": \"2026-01-01T00:00:00Z\"\n    },\n"
      "    {\n      \"name\": \"w\\u001b[2Jeb\",\n      \"id\": \"clu_1\",\n"
      "      \"host\": \"127.0.0.1\",\n      \"user\": \"@ops\",\n      \"active\": false,\n"
      "      \"agent\": \"none\",\n      \"agent_version\": \"\",\n      \"software\": \"-\",\n"
      "      \"updated_at\": \"2026-01-01T00:00:00Z\"\n    }\n  ],\n"
      "  \"generated_at\": \"2026-12-15T08:30:00Z\"\n}\n");
  // The JSON file and the directory made for it are open to the owner alone.
  EXPECT_EQ(base::fs::permissions(path), 0600);
  EXPECT_EQ(base::fs::permissions(tmp_.file("out/deep")), 0700);
  // The record names the path as target and the format as details, with "json" filled in when the
  // flag was absent.
  EXPECT_EQ(records(),
            (std::vector<cluster::ChangeRecord>{{service_.now(), "report.export", path, "json"}}));
}

TEST_F(ClusterReportTest, ExportCSVFileWithProbe) {
  seedReportNodes();
  const std::string path = tmp_.file("out/r.csv");
  // The format is accepted in capitals. The probe needs no network: eu-1 has port 0, which fails
  // at once, and web has no agent to probe.
  auto r = report({"export", "--format", "CSV", "--out", path, "--probe"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // JSON mode prints nothing
  // Cells that would read as a formula get a leading apostrophe, the tags are joined into one cell
  // that needs quotes for its comma, and the name loses its escape sequence. The last column is
  // "down" for the failed probe and empty for the node without an agent.
  EXPECT_EQ(readAll(path),
            "name,id,host,user,active,agent,agent_version,software,tags,updated_at,reachable\n"
            "eu-1,clu_0,127.0.0.1,ops,true,installed,'=1+2,-,\"billing,prod\","
            "2026-01-01T00:00:00Z,down\n"
            "web,clu_1,127.0.0.1,'@ops,false,none,,-,,2026-01-01T00:00:00Z,\n");
  // A CSV file gets the ordinary creation mode, unlike the 0600 of JSON: with a umask of 022 that
  // is 0644. The mask is read from the process so that the test holds under any setting.
  EXPECT_EQ(base::fs::permissions(path), 0666 & ~umaskNow());
  // The record keeps the format as typed, "CSV" and not "csv".
  EXPECT_EQ(records(),
            (std::vector<cluster::ChangeRecord>{{service_.now(), "report.export", path, "CSV"}}));
}

TEST_F(ClusterReportTest, ExportWithoutNodes) {
  seed({});
  ASSERT_EQ(report({"export", "--out", tmp_.file("e.json")}).code, 0);
  // An empty registry still gives an array, not null, and CSV still gets its heading row.
  EXPECT_EQ(readAll(tmp_.file("e.json")),
            "{\n  \"clusters\": [],\n  \"generated_at\": \"2026-12-15T08:30:00Z\"\n}\n");
  ASSERT_EQ(report({"export", "--out", tmp_.file("e.csv"), "--format", "csv"}).code, 0);
  EXPECT_EQ(readAll(tmp_.file("e.csv")),
            "name,id,host,user,active,agent,agent_version,software,tags,updated_at,reachable\n");
}

// The format is checked last: the probes ran and the directory is there.
TEST_F(ClusterReportTest, BadFormatAfterDirectory) {
  seedReportNodes();
  // The directory "made" doesn't exist before this call, so finding it afterwards shows that it
  // was created before the format was refused.
  auto r = report({"export", "--format", "xml", "--probe", "--out", tmp_.file("made/r.xml")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "cluster report export: invalid --format \"xml\"\n");
  EXPECT_EQ(base::fs::permissions(tmp_.file("made")), 0700);
  EXPECT_FALSE(base::fs::exists(tmp_.file("made/r.xml")));
  EXPECT_TRUE(records().empty());
}

TEST_F(ClusterReportTest, ExportFailures) {
  seedReportNodes();
  tmp_.write("file", "x");
  // A regular file stands where the export needs a directory, so mkdir fails. This is a failure of
  // the run and exits with 1, not 2.
  auto r = report({"export", "--out", tmp_.file("file/r.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("cluster report export: mkdir " + tmp_.file("file"))) << r.err;
  EXPECT_TRUE(records().empty());
}

TEST(CSVCell, GuardAndQuoting) {
  // A first character of =, +, -, @, tab or carriage return gets an apostrophe, so that a
  // spreadsheet takes the cell as text; a lone "-" is exempt and "x=1" passes because its sign is
  // not first. Quoting comes after the guard: "=a,b" becomes '=a,b and is then quoted for its
  // comma, which puts the apostrophe inside the quotes. A carriage return needs both steps, a tab
  // just the guard.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"-", "-"},  // the stored "never probed" summary
      {"-1+2", "'-1+2"},
      {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
      {"--", "'--"},
      {"-,x", "\"'-,x\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"@ref", "'@ref"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=a,b", "\"'=a,b\""},
      {"x=1", "x=1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csvCell(in), want) << in;
}

}  // namespace
}  // namespace tarvik::cli

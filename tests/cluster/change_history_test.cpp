/*
 * Tests the change history, a log with one JSON object per line that AppendChange extends and
 * ListChanges reads back. Entries are trimmed and their secrets masked before they reach the file,
 * so the tests compare both the raw text and the listing. Some tests write to the file directly to
 * see how the reader treats damage.
 */
#include <filesystem>

#include "base/fs.h"
#include "service_fixture.h"

namespace tarvik::cluster {
namespace {

using tarvik::testing::readAll;

TEST_F(ServiceTest, AppendChangeWritesOneTrimmedCompactLine) {
  ASSERT_TRUE(service_.AppendChange(" cluster.tags ", " web ", " a<b "));
  ASSERT_TRUE(service_.AppendChange("drift.baseline", "web", "  "));
  EXPECT_EQ(readAll(tmp_.file("cfg/history/changes.log")),
            "{\"at\":\"2026-12-15T08:30:00.25Z\",\"action\":\"cluster.tags\",\"target\":\"web\","
            "\"details\":\"a\\u003cb\"}\n"
            "{\"at\":\"2026-12-15T08:30:00.25Z\",\"action\":\"drift.baseline\",\"target\":\"web\"}\n");
  EXPECT_EQ(base::fs::permissions(tmp_.file("cfg/history")), 0700u);
  EXPECT_EQ(base::fs::permissions(tmp_.file("cfg/history/changes.log")), 0600u);
}

// The log is plain and never trimmed; a secret in a command it describes
// would outlive the task or runbook that held it.
TEST_F(ServiceTest, AppendChangeWritesSecretOptionValuesMasked) {
  // Only the value after --password is masked: --store-password is a switch, so the mode= that
  // follows it stays readable.
  ASSERT_TRUE(service_.AppendChange("scheduler.add", "t1",
                                    "cluster set-auth n1 --password SchedPW-111 --store-password "
                                    "mode=brannoc cluster= every=1m"));
  // The option and its value are parted by an ideographic space, which must count as a separator;
  // the closing quote is not part of the secret.
  ASSERT_TRUE(
      service_.AppendChange("scheduler.remove", "t2", "x --cmd 'unlock --token\u3000TOK-2'"));
  const std::string log = readAll(tmp_.file("cfg/history/changes.log"));
  EXPECT_EQ(log.find("SchedPW-111"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOK-2"), std::string::npos) << log;
  auto listed = service_.ListChanges(0);
  ASSERT_TRUE(listed && listed->has_value());
  ASSERT_EQ((*listed)->size(), 2u);
  EXPECT_EQ((**listed)[0].details,
            "cluster set-auth n1 --password *** --store-password mode=brannoc cluster= every=1m");
  EXPECT_EQ((**listed)[1].details, "x --cmd 'unlock --token\u3000***'");
}

TEST_F(ServiceTest, BlankActionWritesNothing) {
  ASSERT_TRUE(service_.AppendChange("  ", "web", "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("cfg/history")));
}

TEST_F(ServiceTest, ListChangesTellsMissingFromEmptyAndSkipsDamagedLines) {
  // The result has two layers: the outer one reports a failure, the inner optional is empty when
  // there is no log file.
  auto missing = service_.ListChanges(0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::filesystem::create_directories(tmp_.file("cfg/history"));
  tmp_.write("cfg/history/changes.log", "");
  auto empty = service_.ListChanges(0);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(service_.AppendChange("runbook.run", "rb-" + std::to_string(i), ""));
    // Three bad lines go into the middle: a blank one, broken JSON and valid JSON that isn't an
    // object.
    if (i == 5) {
      ASSERT_TRUE(base::fs::appendLine(tmp_.file("cfg/history/changes.log"), "   "));
      ASSERT_TRUE(base::fs::appendLine(tmp_.file("cfg/history/changes.log"), "{\"at\": broken"));
      ASSERT_TRUE(base::fs::appendLine(tmp_.file("cfg/history/changes.log"), "[1,2]"));
    }
  }
  auto targets = [&](std::int64_t limit) {
    std::vector<std::string> out;
    // Held in a variable so that the list outlives the loop over it.
    auto listed = service_.ListChanges(limit);
    for (const auto& r : listed.value().value()) out.push_back(r.target);
    return out;
  };
  // A limit keeps the newest entries but still lists them oldest first; zero or less means no
  // limit.
  EXPECT_EQ(targets(3), (std::vector<std::string>{"rb-8", "rb-9", "rb-10"}));
  EXPECT_EQ(targets(0).size(), 10u);
  EXPECT_EQ(targets(-1).size(), 10u);
  EXPECT_EQ(targets(-1).front(), "rb-1");
}

TEST_F(ServiceTest, AnOverlongChangeLineFailsTheListing) {
  ASSERT_TRUE(service_.AppendChange("runbook.run", "rb", ""));
  // One byte over 2 MiB. Unlike a damaged line, which is skipped, this fails the whole listing.
  ASSERT_TRUE(base::fs::appendLine(tmp_.file("cfg/history/changes.log"),
                                   std::string(2 * 1024 * 1024 + 1, 'x')));
  auto got = service_.ListChanges(0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("scan change history: ")) << got.error().message();
}

}  // namespace
}  // namespace tarvik::cluster

/*
 * Checks the built-in agent version catalogue and the functions that read and query it. The first
 * test walks the shipped list and then encodes it back, so both the entries and the exact text of
 * the file are pinned. The others try comparison and parsing on small inputs, directly or through
 * a Service. Several expectations name v0.2.0 as the newest release, so they change together with
 * the catalogue.
 */
#include "cluster/agent_versions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cluster/service.h"

namespace tarvik::cluster {
namespace {

// Tests the YYYY-MM-DD shape, not the calendar. The length check comes first because the indexing
// after it relies on ten characters.
bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

TEST(AgentVersionsTest, TheBuiltInCatalogue) {
  auto list = loadAgentVersions();
  ASSERT_FALSE(list.empty());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    EXPECT_FALSE(e.version.empty()) << i;
    EXPECT_EQ(base::trimSpace(e.version), e.version) << i;
    // Lower-casing first makes v1 and V1 count as one version, as the comparison ignores case too.
    EXPECT_TRUE(seen.insert(base::toLower(e.version)).second) << e.version << " listed twice";
    EXPECT_TRUE(isDate(e.released_at)) << e.version << ": " << e.released_at;
    if (i > 0) {
      // Zero-padded dates of fixed width sort as text in calendar order; equal dates pass.
      EXPECT_LE(list[i - 1].released_at, e.released_at) << "oldest first: " << e.version;
    }
    EXPECT_FALSE(e.features.empty()) << e.version;
    for (const auto& f : e.features) EXPECT_FALSE(base::trimSpace(f).empty()) << e.version;
    // Every listed version is known; only the newest is the latest.
    EXPECT_EQ(compareAgentVersion(list, e.version),
              (AgentVersionComparison{.is_latest = i + 1 == list.size(),
                                      .latest_known = list.back().version,
                                      .known = true}))
        << e.version;
  }
  // The file is the catalogue written in the system's whole-file form.
  EXPECT_EQ(
      base::json::encode(list, base::JsonStyle{.indent = "  ", .escape_html = false}).value() +
          "\n",
      agentVersionsFile());
}

TEST(AgentVersionsTest, Compare) {
  struct Case {
    const char* version;
    AgentVersionComparison want;
  };
  // Case and surrounding space don't matter, but the leading v does: 0.2.0 is unknown. A dev
  // build, bare or with a suffix, is known yet not the latest.
  const Case cases[] = {
      {"v0.2.0", {.is_latest = true, .latest_known = "v0.2.0", .known = true}},
      {" V0.2.0 \n", {.is_latest = true, .latest_known = "v0.2.0", .known = true}},
      {"dev", {.is_latest = false, .latest_known = "v0.2.0", .known = true}},
      {"DEV-2026.04.17", {.is_latest = false, .latest_known = "v0.2.0", .known = true}},
      {"v0.3.0", {.is_latest = false, .latest_known = "v0.2.0", .known = false}},
      {"0.2.0", {.is_latest = false, .latest_known = "v0.2.0", .known = false}},
      {"", {.is_latest = false, .latest_known = "v0.2.0", .known = false}},
  };
  Service svc(std::nullopt);
  for (const auto& c : cases) EXPECT_EQ(svc.CompareAgentVersion(c.version), c.want) << c.version;
  // With an empty catalogue the answer is the latest, although the version is not known.
  EXPECT_EQ(compareAgentVersion({}, "v0.2.0"),
            (AgentVersionComparison{.is_latest = true, .latest_known = "", .known = false}));
}

TEST(AgentVersionsTest, ParsingKeepsOrderAndDropsBlankVersions) {
  // Two of the four entries survive: the blank version and the missing one are dropped.
  auto list = parseAgentVersions(R"([{"version": " a "}, {"version": "  "}, {"released_at": "x"},
                                     {"version": "b", "features": ["f"]}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].version, "a");
  EXPECT_EQ(list[1], (AgentVersionInfo{.version = "b", .released_at = "", .features = {"f"}}));
  for (const char* damaged : {"", "[", "{}", R"([{"version": 3}])", "null"}) {
    EXPECT_TRUE(parseAgentVersions(damaged).empty()) << damaged;
  }
}

TEST(AgentVersionsTest, ServiceAnswers) {
  Service svc(std::nullopt);
  EXPECT_EQ(svc.ExpectedAgentVersion(), "v0.2.0");
  auto first = svc.AgentVersions();
  first.clear();
  EXPECT_EQ(svc.AgentVersions().size(), 3u);  // each call has a list of its own
}

}  // namespace
}  // namespace tarvik::cluster

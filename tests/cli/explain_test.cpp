#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/app.h"

namespace tarvik::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome explain(const Words& words) {
  std::ostringstream out, err;
  App app(out, err);
  int code = app.runExplain(words);
  return {code, out.str(), err.str()};
}

TEST(Explain, FiltersTheSynopses) {
  auto all = explain({});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 20);
  EXPECT_TRUE(all.out.starts_with("cluster list\ncluster show [name]\n")) << all.out;
  EXPECT_TRUE(all.out.ends_with("cluster agent update [name] --restart-bot=true\n")) << all.out;

  const std::pair<Words, std::string> cases[] = {
      {{"backup"},
       "cluster backup target add|ls|rm\ncluster backup plan add|ls|rm\ncluster backup run "
       "<plan>\n"},
      {{"--find", "TAG"},
       "cluster tag add|rm|ls [name] --tags prod,billing\n"
       "cluster kvm-tag add|rm|ls [name] --vm vm123 --tags critical\n"},
      // --find wins over the words.
      {{"--find", "change", "backup"}, "cluster change-history --tail 100\n"},
      {{"Agent", "STATUS"}, "cluster agent status\n"},
  };
  for (const auto& [words, want] : cases) {
    auto r = explain(words);
    EXPECT_EQ(r.code, 0) << want;
    EXPECT_EQ(r.out, want);
  }
  auto none = explain({"nothing-like-THIS"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No explain matches for \"nothing-like-this\"\n");
  EXPECT_EQ(none.err, "");
}

}  // namespace
}  // namespace tarvik::cli

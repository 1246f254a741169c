/*
 * Fixes the layout of the root help and the cluster help by line and column. Both texts are
 * captured through help() and cut into lines, so a new command or example shifts the indexes and
 * counts used here. The last test renders them under two environments and expects equal text
 * without escape codes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;

// The line feed at the end adds no empty last element, so the sizes checked below count printed
// lines only.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string help(bool cluster_help) {
  std::ostringstream out, err;
  App app(out, err);
  cluster_help ? app.printClusterHelp() : app.printRootHelp();
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// Index 12 has to be blank and index 13 not: a name that grows too long, or a description that
// starts late, breaks one of the two.
TEST(HelpTest, RootHelpLayout) {
  std::string text = help(false);
  auto l = lines(text);
  ASSERT_EQ(l.size(), 18u);
  EXPECT_EQ(l[0], "Tarvik (Vendrel Monitor) - SSH cluster manager + node agent bootstrap");
  EXPECT_TRUE(text.ends_with("\n\nRun 'tarvik cluster help' for cluster subcommands.\n"));
  // Descriptions of the command list start in the fourteenth column.
  for (std::size_t i = 6; i <= 13; ++i) {
    ASSERT_GT(l[i].size(), 14u) << l[i];
    EXPECT_EQ(l[i].substr(0, 2), "  ") << l[i];
    EXPECT_EQ(l[i][12], ' ') << l[i];
    EXPECT_NE(l[i][13], ' ') << l[i];
  }
  EXPECT_EQ(l[7], "  tui        TUI realtime dashboard");
}

TEST(HelpTest, ClusterHelpLayout) {
  std::string text = help(true);
  auto l = lines(text);
  ASSERT_EQ(l.size(), 74u);
  EXPECT_EQ(l[0], "tarvik cluster commands:");
  EXPECT_EQ(l[31], "");
  EXPECT_EQ(l[32], "Examples:");
  EXPECT_TRUE(text.ends_with("\n  tarvik cluster openssh eu-1\n"));
  for (std::size_t i = 2; i < 31; ++i) {
    std::string word = l[i].substr(2, l[i].find(' ', 2) - 2);
    std::size_t desc = l[i].find_first_not_of(' ', 2 + word.size());
    std::size_t want = word.size() < 12 ? 14 : 2 + word.size() + (word == "repo-tunnel" ? 1 : 2);
    EXPECT_EQ(desc, want) << l[i];
  }
  // From the heading on, each line up to the end must be a full example command.
  for (std::size_t i = 33; i < l.size(); ++i) EXPECT_TRUE(l[i].starts_with("  tarvik cluster ")) << l[i];
}

TEST(HelpTest, HelpIsTheSameWithAndWithoutColour) {
  std::string coloured, plain;
  {
    // NO_COLOR is removed and TERM names a terminal that knows colours, so a printer that looked
    // only at the environment would have reason to use them.
    ScopedEnv c("NO_COLOR", std::nullopt);
    ScopedEnv t("TERM", "xterm");
    coloured = help(false) + help(true);
  }
  {
    ScopedEnv c("NO_COLOR", "1");
    plain = help(false) + help(true);
  }
  EXPECT_EQ(coloured, plain);
  EXPECT_EQ(coloured.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tarvik::cli

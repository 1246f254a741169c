// Directory sizes on real files: each child of the root summed, and roots
// that name no directory refused at once.
#include "tarvik-agent/du.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/temp_dir.h"

namespace tarvik::agent {
namespace {

using namespace std::chrono_literals;

TEST(AgentDirSizesTest, SumsEachChildOfTheRoot) {
  testing::TempDir dir;
  dir.write("a/one", "1");
  dir.write("a/deep/two", "22");
  dir.write("b/three", "333");
  std::atomic<bool> stop{false};
  auto r = dirSizes({.root = dir.path(), .limit = 20, .timeout = 10s}, stop);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->entries.size(), 2u);
  for (const auto& e : r->entries) {
    EXPECT_EQ(e.files, e.name == "a" ? 2u : 1u) << e.name;
    EXPECT_EQ(e.path, dir.path() + "/" + e.name);
  }
  EXPECT_FALSE(r->truncated);
}

TEST(AgentDirSizesTest, RootsThatNameNoDirectoryAreRefused) {
  testing::TempDir dir;
  std::string file = dir.write("file", "x");
  struct Case {
    const char* name;
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {"a NUL after the directory", dir.path() + std::string(1, '\0'), std::string(kPathWithNul)},
      {"a NUL inside it", dir.path() + std::string(1, '\0') + "/x", std::string(kPathWithNul)},
      {"a file", file, "not a directory: " + file},
      {"nothing there", dir.file("gone"),
       "lstat " + dir.file("gone") + ": no such file or directory"},
  };
  std::atomic<bool> stop{false};
  for (const auto& c : cases) {
    auto r = dirSizes({.root = c.root, .limit = 3, .timeout = 20s}, stop);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tarvik::agent

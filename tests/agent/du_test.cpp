// Directory sizes on real files: each child of the root summed, at any
// depth, roots that name no directory refused at once, and what was left
// out marked as such.
#include "tarvik-agent/du.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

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
  // Entries are matched by name, so the test does not depend on their order. Child "a" counts two
  // files because a/deep/two is added to it rather than listed by itself.
  for (const auto& e : r->entries) {
    EXPECT_EQ(e.files, e.name == "a" ? 2u : 1u) << e.name;
    EXPECT_EQ(e.path, dir.path() + "/" + e.name);
  }
  EXPECT_FALSE(r->truncated);
}

// Makes `depth` nested directories "d" below `parent`, each from the
// descriptor of the one above, as no path to the deepest fits PATH_MAX;
// returns the descriptor of the directory at `at` (closed by the caller).
int nest(const std::string& parent, int depth, int at) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int kept = -1;
  // At the top of round i, fd is the directory at depth i - 1, with `parent` at depth 0. Each one
  // is closed once its child is open, except the one to be kept.
  for (int i = 1; i <= depth && fd >= 0; ++i) {
    if (::mkdirat(fd, "d", 0700) != 0) return -1;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (i - 1 == at) {
      kept = fd;
    } else {
      ::close(fd);
    }
    fd = next;
  }
  // The loop compares depths up to `depth` - 1 only, so the deepest directory is still in fd here
  // and has not been put in `kept`.
  if (depth == at) return fd;
  ::close(fd);
  return kept;
}

TEST(AgentDirSizesTest, ATreeDeeperThanAPathCanNameIsCountedToItsBottom) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("top").c_str(), 0700), 0);
  // Each level adds the two bytes "/d". The file at level 2100 is thus over 4200 bytes down,
  // already past Linux's PATH_MAX of 4096, and 900 more levels lie below it.
  int at = nest(dir.file("top"), 3000, 2100);
  ASSERT_GE(at, 0);
  int file = ::openat(at, "big", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::write(file, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  ::close(file);
  ::close(at);
  std::atomic<bool> stop{false};
  auto r = dirSizes({.root = dir.path(), .limit = 20, .timeout = 60s}, stop);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->entries.size(), 1u);
  // The 50 blocks of 1 MiB make 52428800 bytes, taken as a lower bound. The file count stays at 1,
  // so the 3000 directories are not counted as files.
  EXPECT_GE(r->entries[0].bytes, 50u << 20);
  EXPECT_EQ(r->entries[0].files, 1u);
  EXPECT_FALSE(r->truncated);
  // Removed from the bottom up, as the temporary directory's own clean-up
  // goes by paths.
  std::vector<int> fds{::open(dir.file("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // fds[k] ends up as the directory at depth k, which makes fds[2100] the one that holds "big".
  for (int i = 0; i < 3000; ++i)
    fds.push_back(::openat(fds.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ::unlinkat(fds[2100], "big", 0);
  // A directory must be empty to be removed, so the deepest goes first, each by its name "d" in
  // its parent fds[i - 1].
  for (int i = 3000; i > 0; --i) {
    ::close(fds[static_cast<std::size_t>(i)]);
    ::unlinkat(fds[static_cast<std::size_t>(i) - 1], "d", AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST(AgentDirSizesTest, AWalkOutOfTimeMarksTheReplyTruncatedEvenInItsFirstListing) {
  testing::TempDir dir;
  for (int i = 0; i < 20000; ++i) dir.write("many/f" + std::to_string(i), "");
  dir.write("a/one", "1");
  std::atomic<bool> stop{false};
  // With `many` as the root, the millisecond has to run out while its 20000 names are being
  // listed. Running out of time is a successful reply with the mark set, not an error.
  auto listing = dirSizes({.root = dir.file("many"), .limit = 20, .timeout = 1ms}, stop);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_TRUE(listing->truncated);
  auto walk = dirSizes({.root = dir.path(), .limit = 20, .timeout = 1ms}, stop);
  ASSERT_TRUE(walk) << walk.error().message();
  EXPECT_TRUE(walk->truncated);
}

TEST(AgentDirSizesTest, ADirectoryThatCannotBeReadMarksTheReplyTruncated) {
  // Permission bits do not stop root, so the directory would be read and nothing left out.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing::TempDir dir;
  dir.write("a/one", "1");
  std::atomic<bool> stop{false};
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0), 0);
  // The mode is restored right after this call, before an ASSERT can leave the test, so that the
  // temporary directory can be cleaned up.
  auto unreadable = dirSizes({.root = dir.path(), .limit = 20, .timeout = 10s}, stop);
  ::chmod(dir.file("a").c_str(), 0700);
  ASSERT_TRUE(unreadable) << unreadable.error().message();
  EXPECT_TRUE(unreadable->truncated);
}

TEST(AgentDirSizesTest, RootsThatNameNoDirectoryAreRefused) {
  testing::TempDir dir;
  std::string file = dir.write("file", "x");
  struct Case {
    const char* name;
    std::string root;
    std::string message;
  };
  // The NUL is appended as a std::string of length 1, since a C string would end at it. Cut there,
  // both roots would name the existing directory and seem valid, so they must be refused before a
  // system call sees them.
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

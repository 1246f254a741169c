#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace tarvik::base::fs {
namespace {

using tarvik::testing::readAll;
using tarvik::testing::TempDir;

TEST(FsTest, MkdirAllMakesParentsWithModeAndKeepsExisting) {
  TempDir tmp;
  ASSERT_TRUE(mkdirAll(tmp.file("a/b/c")));
  EXPECT_EQ(permissions(tmp.file("a")), 0700u);
  EXPECT_EQ(permissions(tmp.file("a/b/c")), 0700u);
  EXPECT_TRUE(mkdirAll(tmp.file("a/b")));
  tmp.write("f", "x");
  auto st = mkdirAll(tmp.file("f/g"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + tmp.file("f") + ": not a directory");
}

TEST(FsTest, ReplaceFileWritesWholeFileWithModeAndLeavesNoTemp) {
  TempDir tmp;
  std::string target = tmp.file("reg");
  ASSERT_TRUE(replaceFile(target, "one"));
  ASSERT_TRUE(replaceFile(target, "two"));
  EXPECT_EQ(readAll(target), "two");
  EXPECT_EQ(permissions(target), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(FsTest, ReadFileReportsNotExist) {
  TempDir tmp;
  bool opened = true;
  auto r = readFile(tmp.file("missing"), &opened);
  ASSERT_FALSE(r);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().message(), "open " + tmp.file("missing") + ": no such file or directory");
}

TEST(FsTest, ReadFileReadsWholeFilesOfEverySize) {
  TempDir tmp;
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300000u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + size);
    std::string file = tmp.write("f" + std::to_string(size), content);
    auto r = readFile(file);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, content) << size;
  }
  // A file whose size the system does not know ahead.
  auto cmdline = readFile("/proc/self/cmdline");
  ASSERT_TRUE(cmdline) << cmdline.error().message();
  EXPECT_EQ(*cmdline, readAll("/proc/self/cmdline"));
}

TEST(FsTest, RenameNoReplaceNeverOverwrites) {
  TempDir tmp;
  std::string target = tmp.write("key", "first");
  auto temp = writeTemp(target, "second");
  ASSERT_TRUE(temp);
  auto st = renameNoReplace(*temp, target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrExist));
  EXPECT_EQ(readAll(target), "first");
  EXPECT_FALSE(exists(*temp));
}

TEST(FsTest, ConcurrentAppendersNeverInterleaveLines) {
  TempDir tmp;
  std::string log = tmp.file("log");
  const std::string line_a(300, 'a');
  const std::string line_b(300, 'b');
  std::vector<pid_t> kids;
  for (const auto* line : {&line_a, &line_b}) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 1000; ++i) {
        if (!appendLine(log, *line)) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  int a = 0, b = 0, other = 0;
  ASSERT_TRUE(scanLines(log, {}, [&](std::string_view l) {
    (l == line_a ? a : l == line_b ? b : other)++;
    return true;
  }));
  EXPECT_EQ(a, 1000);
  EXPECT_EQ(b, 1000);
  EXPECT_EQ(other, 0);
}

// A log is never written through a link, whether it points at a file or
// at none yet (which O_CREAT would make): the link is named as the error.
TEST(FsTest, AppendLineNeverFollowsALink) {
  TempDir tmp;
  const std::string target = tmp.write("target", "kept\n");
  for (const std::string& to : {target, tmp.file("missing")}) {
    SCOPED_TRACE(to);
    const std::string log = tmp.file("app.log");
    std::filesystem::remove(log);
    std::filesystem::create_symlink(to, log);
    bool opened = true;
    auto st = appendLine(log, "line", 0600, &opened);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + log + ": is a symbolic link");
    EXPECT_FALSE(opened);
    auto fd = openLog(log);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), "open " + log + ": is a symbolic link");
  }
  EXPECT_EQ(readAll(target), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("missing")));
}

TEST(FsTest, ScanLinesSkipsOverlongLinesAndKeepsUnterminatedLast) {
  struct Case {
    std::string content;
    std::vector<std::string> seen;
    int too_long;
  };
  const Case cases[] = {
      {"short\r\n" + std::string(5000, 'x') + "\nafter\n\nlast", {"short\r", "after", "", "last"}, 1},
      // A line at the limit is kept; an overlong last line without a line feed is not.
      {std::string(100, 'a') + "\n" + std::string(101, 'b') + "\nok\n" + std::string(300, 'c'),
       {std::string(100, 'a'), "ok"},
       2},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    std::string file = tmp.write("lines", c.content);
    for (std::size_t block : {std::size_t{7}, std::size_t{64}, std::size_t{100}, std::size_t{1 << 16}}) {
      std::vector<std::string> seen;
      int too_long = 0;
      ASSERT_TRUE(scanLines(
          file, {.max_line = 100, .block_size = block},
          [&](std::string_view l) {
            seen.emplace_back(l);
            return true;
          },
          [&] { ++too_long; }));
      EXPECT_EQ(seen, c.seen) << block;
      EXPECT_EQ(too_long, c.too_long) << block;
    }
  }
}

}  // namespace
}  // namespace tarvik::base::fs

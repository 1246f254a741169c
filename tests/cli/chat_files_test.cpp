/*
 * Makes a chat file directory on the real file system, fills it with two files and follows it
 * through a move until the end of the scope deletes it.
 */
#include "cli/chat_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "base/fs.h"
#include "base/path.h"

namespace tarvik::cli {
namespace {

TEST(ChatFileDirTest, APrivateDirectoryReadBackAndRemovedWithWhatItHolds) {
  std::string path;
  {
    auto dir = ChatFileDir::make();
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(base::fs::permissions(path), std::optional<mode_t>(0700));
    ASSERT_TRUE(base::fs::replaceFile(base::path::join({path, "b.txt"}), "report"));
    ASSERT_TRUE(base::fs::replaceFile(base::path::join({path, "a.png"}), "png"));
    // b.txt was written first but a.png is expected first, so the list is in name order.
    EXPECT_EQ(dir->files(), (std::vector<MadeFile>{{"a.png", "png"}, {"b.txt", "report"}}));
    ChatFileDir moved(std::move(*dir));
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(base::fs::exists(path));
}

}  // namespace
}  // namespace tarvik::cli

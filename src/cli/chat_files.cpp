/*
 * Makes a uniquely named temporary directory, hands back the regular files found in it, and
 * deletes the whole tree when the owning object goes. The path string alone carries the ownership:
 * an empty one means there is nothing to delete.
 */
#include "cli/chat_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "base/fs.h"

namespace tarvik::cli {

base::Result<ChatFileDir> ChatFileDir::make() {
  std::string root = base::env::get("TMPDIR");
  if (root.empty()) root = "/tmp";
  std::string pattern = root + "/tarvik-chat-XXXXXX";
  // mkdtemp makes it with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(base::pathError("mkdtemp", root + "/tarvik-chat-XXXXXX", errno));
  }
  return ChatFileDir(std::move(pattern));
}

ChatFileDir::ChatFileDir(ChatFileDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may keep its text; left so, both destructors would remove the same
  // directory.
  other.path_.clear();
}

ChatFileDir::~ChatFileDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<MadeFile> ChatFileDir::files() const {
  std::vector<MadeFile> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto content = base::fs::readFile(entry.path().string());
    // A file that cannot be read is left out of the result.
    if (content) out.push_back({entry.path().filename().string(), std::move(*content)});
  }
  std::ranges::sort(out, {}, &MadeFile::name);
  return out;
}

}  // namespace tarvik::cli

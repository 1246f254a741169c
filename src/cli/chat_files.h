// The files a line of the chat makes by itself (a graph, a p95 chart and
// its report): they go into a private directory (0700) of their own, never
// the working directory of the worker that runs the line, and are read
// back and removed when the line ends.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tarvik::cli {

// A file a line made, by its name and content.
struct MadeFile {
  std::string name;
  std::string content;
  bool operator==(const MadeFile&) const = default;
};

// The private directory of one line; removed with what it holds when the
// object goes. Move-only.
class ChatFileDir {
 public:
  // A new directory under $TMPDIR (or /tmp), mode 0700.
  [[nodiscard]] static base::Result<ChatFileDir> make();
  ChatFileDir(ChatFileDir&& other) noexcept;
  ChatFileDir& operator=(ChatFileDir&&) = delete;
  ChatFileDir(const ChatFileDir&) = delete;
  ~ChatFileDir();

  const std::string& path() const { return path_; }
  // The regular files in it, sorted by name.
  [[nodiscard]] std::vector<MadeFile> files() const;

 private:
  explicit ChatFileDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tarvik::cli

#include "cli/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/path.h"
#include "base/sanitize.h"
#include "base/trust.h"

namespace tarvik::cli {

namespace {

constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
constexpr std::size_t kBlock = 64 * 1024;

// The length of `text` without a UTF-8 sequence that a cut left incomplete
// at its end.
std::size_t wholeRunes(std::string_view text) {
  std::size_t at = text.size();
  for (int back = 0; back < 4 && at > 0; ++back) {
    const auto c = static_cast<unsigned char>(text[--at]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return at + need <= text.size() ? text.size() : at;
  }
  return text.size();
}

// The latest lines of a stream of bytes, each at most kMaxLine bytes long
// (cut and marked beyond that), so a tail holds at most n such lines.
class LastLines {
 public:
  explicit LastLines(std::size_t keep) : keep_(keep) {}

  void feed(std::string_view bytes) {
    for (;;) {
      const auto nl = bytes.find('\n');
      append(bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      endLine();
      bytes.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its line feed.
  std::vector<std::string> finish() {
    if (!line_.empty() || cut_) endLine();
    return std::vector<std::string>(std::make_move_iterator(ring_.begin()),
                                    std::make_move_iterator(ring_.end()));
  }

 private:
  void append(std::string_view piece) {
    if (cut_) return;
    if (line_.size() + piece.size() > kMaxLine) {
      piece = piece.substr(0, kMaxLine - line_.size());
      cut_ = true;
    }
    line_.append(piece);
  }
  void endLine() {
    if (cut_) {
      line_.resize(wholeRunes(line_));
      line_ += std::string(kLongLineMark);
    } else {
      while (!line_.empty() && line_.back() == '\r') line_.pop_back();
    }
    if (ring_.size() == keep_) ring_.pop_front();
    // A log is a file anyone may have edited: what it shows is clean.
    ring_.push_back(base::sanitizeNodeText(line_, {.multi_line = true}));
    line_.clear();
    cut_ = false;
  }

  std::size_t keep_;
  std::deque<std::string> ring_;
  std::string line_;  // the line being read, at most kMaxLine bytes
  bool cut_ = false;  // bytes of the current line were dropped
};

}  // namespace

base::Result<std::vector<std::string>> readLastLines(const std::string& path, long n,
                                                     const std::string& data_dir) {
  if (n <= 0) n = 200;
  if (auto judged = base::trust::checkPath(data_dir.empty() ? base::path::dir(path) : data_dir,
                                           path, {.what = "log file"});
      !judged && !base::is(judged.error(), base::ErrNotExist)) {
    return base::fail(judged.error());
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::fail(base::pathError("open", path, errno));
  }
  LastLines lines(static_cast<std::size_t>(n));
  std::string block(kBlock, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(base::pathError("read", path, err));
    }
    if (got == 0) break;
    lines.feed(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return lines.finish();
}

}  // namespace tarvik::cli

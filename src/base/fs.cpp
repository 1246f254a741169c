#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/path.h"

namespace tarvik::base::fs {
namespace {

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close error, which can carry a failed write.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[gen() % 36];
  return s;
}

// Flushes the directory entry of `file`, so a rename into place survives a
// crash. A file system that cannot sync directories (EINVAL) has nothing
// to flush.
Status syncParentDir(const std::string& file) {
  const std::string dir = path::dir(file);
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(pathError("sync", dir, errno));
  return {};
}

}  // namespace

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = path::dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, e));
  }
  return {};
}

Result<std::string> readFile(const std::string& file, bool* opened) {
  if (opened) *opened = false;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", file, errno));
  if (opened) *opened = true;
  std::string data;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", file, errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> writeTemp(const std::string& target, std::string_view data, mode_t mode) {
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = target + ".tmp-" + randomSuffix();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return fail(pathError("open", temp, errno));
  }
  if (raw < 0) return fail(pathError("open", temp, EEXIST));
  FileDescriptor fd(raw);
  auto cleanup = [&](Error err) {
    ::unlink(temp.c_str());
    return fail(std::move(err));
  };
  if (auto st = writeAll(fd.get(), data, temp); !st) return cleanup(st.error());
  if (::fsync(fd.get()) != 0) return cleanup(pathError("sync", temp, errno));
  if (fd.close() != 0) return cleanup(pathError("close", temp, errno));
  return temp;
}

Status renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(from.c_str());
    return fail(Error("rename " + from + " " + to + ": " + errnoText(e)).withErrno(e));
  }
  return syncParentDir(to);
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // A hard link fails when the target exists, so an existing file is never
  // replaced, on every file system that has links.
  int rc = ::link(from.c_str(), to.c_str());
  int e = errno;
  ::unlink(from.c_str());
  if (rc != 0) {
    Error err("link " + from + " " + to + ": " + errnoText(e));
    err.withErrno(e);
    if (e == EEXIST) err.alsoIs(ErrExist);
    return fail(std::move(err));
  }
  return syncParentDir(to);
}

Status replaceFile(const std::string& target, std::string_view data, mode_t mode) {
  auto temp = writeTemp(target, data, mode);
  if (!temp) return fail(temp.error());
  return renameOver(*temp, target);
}

Status appendLine(const std::string& file, std::string_view line, mode_t mode, bool* opened) {
  if (opened) *opened = false;
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", file, errno));
  if (opened) *opened = true;
  // One write: concurrent appenders never interleave inside a line.
  ssize_t n;
  do {
    n = ::write(fd.get(), whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(pathError("write", file, errno));
  if (static_cast<std::size_t>(n) != whole.size()) {
    return fail(pathError("write", file, EIO));
  }
  if (fd.close() != 0) return fail(pathError("close", file, errno));
  return {};
}

std::optional<mode_t> permissions(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

bool exists(const std::string& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0;
}

Status removeFile(const std::string& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return fail(pathError("remove", file, errno));
  }
  return {};
}

bool forEachLine(std::string_view run, std::size_t max_line,
                 const std::function<bool(std::string_view line)>& visit,
                 const std::function<void()>& on_too_long) {
  while (!run.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(run.data(), '\n', run.size()));
    const std::size_t end = nl == nullptr ? run.size() : static_cast<std::size_t>(nl - run.data());
    if (end > max_line) {
      if (on_too_long) on_too_long();
    } else if (!visit(run.substr(0, end))) {
      return false;
    }
    run.remove_prefix(nl == nullptr ? run.size() : end + 1);
  }
  return true;
}

Status scanLineRuns(const std::string& file, const LineScanOptions& options,
                    const std::function<bool(std::string_view run)>& visit,
                    const std::function<void()>& on_too_long, bool* opened) {
  if (opened) *opened = false;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", file, errno));
  if (opened) *opened = true;
  const std::size_t block = std::max<std::size_t>(options.block_size, 1);
  // A partial line of up to max_line bytes plus one block must fit; the
  // buffer only grows that far when a line is actually that long.
  const std::size_t limit = block + options.max_line + 1;
  std::size_t capacity = std::min(limit, block);
  auto buf = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t filled = 0;
  bool skipping = false;  // inside a line that was too long
  for (;;) {
    if (capacity - filled < block && capacity < limit) {
      const std::size_t grown = std::min(limit, std::max(capacity * 2, filled + block));
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buf.get(), filled);
      buf = std::move(bigger);
      capacity = grown;
    }
    ssize_t n = ::read(fd.get(), buf.get() + filled, capacity - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", file, errno));
    }
    const bool eof = n == 0;
    filled += static_cast<std::size_t>(n);
    std::size_t start = 0;
    if (skipping) {
      // The rest of a dropped line runs up to its line feed.
      const char* nl = static_cast<const char*>(std::memchr(buf.get(), '\n', filled));
      if (nl != nullptr) {
        start = static_cast<std::size_t>(nl - buf.get()) + 1;
        skipping = false;
      } else {
        start = filled;
      }
    }
    if (const void* last = ::memrchr(buf.get() + start, '\n', filled - start)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - buf.get()) + 1;
      if (!visit(std::string_view(buf.get() + start, end - start))) return {};
      start = end;
    }
    std::size_t rest = filled - start;
    if (eof) {
      if (rest > 0 && !skipping) visit(std::string_view(buf.get() + start, rest));
      return {};
    }
    if (rest > options.max_line) {
      // Drop the partial line and everything up to its line feed.
      if (!skipping && on_too_long) on_too_long();
      skipping = true;
      rest = 0;
    } else if (skipping) {
      rest = 0;
    }
    std::memmove(buf.get(), buf.get() + start, rest);
    filled = rest;
  }
}

Status scanLines(const std::string& file, const LineScanOptions& options,
                 const std::function<bool(std::string_view line)>& visit,
                 const std::function<void()>& on_too_long, bool* opened) {
  return scanLineRuns(
      file, options,
      [&](std::string_view run) { return forEachLine(run, options.max_line, visit, on_too_long); },
      on_too_long, opened);
}

}  // namespace tarvik::base::fs

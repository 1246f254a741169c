#include "base/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/env.h"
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

std::string_view fileKind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "a special file";
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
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
  return readAdmitted(file, {}, opened);
}

Result<std::string> readAdmitted(const std::string& file,
                                 const std::function<Status(const struct stat&)>& admit,
                                 bool* opened) {
  if (opened) *opened = false;
  // An admitted file is judged before it is read, and the open must not
  // wait for that: a FIFO put in its place would block until someone
  // writes it, a terminal could become ours. Nor is a link in its place
  // followed to a file it was never meant to be.
  const int nonblock = admit ? O_NONBLOCK | O_NOCTTY | O_NOFOLLOW : 0;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | nonblock));
  if (fd.get() < 0) return fail(pathError("open", file, errno));
  if (opened) *opened = true;
  struct stat st {};
  const bool stated = ::fstat(fd.get(), &st) == 0;
  if (admit) {
    if (!stated) return fail(pathError("stat", file, errno));
    if (auto ok = admit(st); !ok) return fail(ok.error());
    if (!S_ISREG(st.st_mode)) {
      return fail(Error(fmt::format("read {}: is {}, not a regular file", file, fileKind(st))));
    }
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      return fail(pathError("read", file, errno));
    }
  }
  // Read straight into the string: room for the whole file and one byte
  // more, so that the read that finds the end needs no growth; a file that
  // grows meanwhile doubles the room.
  std::size_t room = 65536;
  if (stated && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
  std::string data;
  std::size_t used = 0;
  bool at_end = false;
  int read_errno = 0;
  while (!at_end && read_errno == 0) {
    data.resize_and_overwrite(room, [&](char* buf, std::size_t size) {
      while (used < size) {
        ssize_t n = ::read(fd.get(), buf + used, size - used);
        if (n < 0) {
          if (errno == EINTR) continue;
          read_errno = errno;
          break;
        }
        if (n == 0) {
          at_end = true;
          break;
        }
        used += static_cast<std::size_t>(n);
      }
      return used;
    });
    room *= 2;
  }
  if (read_errno != 0) return fail(pathError("read", file, read_errno));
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

namespace {

Error foreignLinkRefusal(const std::string& link, uid_t owner) {
  Error err(fmt::format(
      "refusing to follow the symbolic link {}: it is owned by {}, another user, who may "
      "point it at any file of yours; remove it or name another file",
      link, env::accountName(owner)));
  err.withErrno(EACCES).alsoIs(ErrPermission);
  return err;
}

Result<std::string> readLink(const std::string& link, const struct stat& st) {
  // A link's size can be short of its text (those under /proc say 64):
  // a reply that fills the room is read again with more.
  std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1, '\0');
  ssize_t n;
  while ((n = ::readlink(link.c_str(), target.data(), target.size())) >= 0 &&
         static_cast<std::size_t>(n) == target.size()) {
    target.resize(target.size() * 2);
  }
  if (n < 0) return fail(pathError("readlink", link, errno));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::vector<std::string> pathParts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t next = text.find('/', at);
    if (next == std::string_view::npos) next = text.size();
    if (next > at) parts.emplace_back(text.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

bool onProc(const std::string& dir) {
  struct statfs info {};
  return ::statfs(dir.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Where `file` ends, walked a name at a time so that every symbolic link
// of it, in a directory's place as at its end, is judged before it is
// followed: followed only when it is this user's or root's. The walk is
// done here rather than by an open, so the kernel's guard on links in
// shared directories (fs.protected_symlinks) never sees them, and a link
// another user planted in /tmp could point the write at any file of ours.
// The end is a name in directories reached through no link, or a link of
// /proc whose text names no file (/proc/self/fd/1's "pipe:[…]"), which
// only the kernel can follow (`kernel_link`). The system's bound on links
// stands.
struct WalkEnd {
  std::string path;
  bool kernel_link = false;
};
Result<WalkEnd> walkLinks(const std::string& file) {
  constexpr int kMaxHops = 40;
  const uid_t us = ::geteuid();
  std::vector<std::string> pending = pathParts(file);
  std::reverse(pending.begin(), pending.end());
  std::string at = file.starts_with('/') ? "/" : "";
  auto joined = [&](const std::string& name) {
    if (at.empty()) return name;
    return at.ends_with('/') ? at + name : at + "/" + name;
  };
  int hops = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    const std::string next = joined(name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT && pending.empty()) return WalkEnd{next};
      return fail(pathError("stat", next, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (st.st_uid != us && st.st_uid != 0) return fail(foreignLinkRefusal(next, st.st_uid));
    if (++hops > kMaxHops) return fail(pathError("open", file, ELOOP));
    auto target = readLink(next, st);
    if (!target) return fail(target.error());
    if (!target->starts_with('/') && onProc(at.empty() ? "." : at)) {
      struct stat through {};
      if (::stat(next.c_str(), &through) == 0 && ::lstat(joined(*target).c_str(), &through) != 0 &&
          pending.empty()) {
        return WalkEnd{next, true};
      }
    }
    if (target->starts_with('/')) at = "/";
    auto parts = pathParts(*target);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return WalkEnd{at.empty() ? "." : at};
}

// Opens the end of a walk for writing, never through a link that the walk
// did not judge: the directories are reached with no link followed
// (openat2's RESOLVE_NO_SYMLINKS, or O_NOFOLLOW on the last name where
// the kernel has no openat2), so one swapped in after the walk fails.
int openWalked(const WalkEnd& end) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  if (end.kernel_link) return ::open(end.path.c_str(), flags);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, end.path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(end.path.c_str(), flags | O_NOFOLLOW);
}

}  // namespace

NamedFile::NamedFile(std::string p, int fd) : path(std::move(p)), in_place(fd >= 0), fd_(fd) {}
NamedFile::NamedFile(NamedFile&& other) noexcept
    : path(std::move(other.path)), in_place(other.in_place), fd_(std::exchange(other.fd_, -1)) {}
NamedFile::~NamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<NamedFile> resolveNamedFile(const std::string& file) {
  // Every link of the path is judged before anything goes through one.
  auto end = walkLinks(file);
  if (!end) return fail(end.error());
  struct stat st {};
  const bool exists =
      end->kernel_link ? ::stat(end->path.c_str(), &st) == 0 : ::lstat(end->path.c_str(), &st) == 0;
  if (!exists || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return NamedFile(end->path, -1);
  // A device, a FIFO or a socket takes the bytes where it stands; there is
  // no file to replace. It is opened here, once, and judged on the
  // descriptor that is written.
  const int fd = openWalked(*end);
  if (fd < 0) return fail(pathError("open", end->path, errno));
  NamedFile named(end->path, fd);
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", end->path, errno));
  if (S_ISREG(st.st_mode)) {
    return fail(
        Error(fmt::format("write {}: is a regular file now, not a device or a FIFO", end->path)));
  }
  return named;
}

Status writeInPlace(NamedFile& file, std::string_view data) {
  if (file.fd_ < 0) return fail(pathError("write", file.path, EBADF));
  if (auto st = writeAll(file.fd_, data, file.path); !st) return st;
  const int rc = ::close(std::exchange(file.fd_, -1));
  if (rc != 0) return fail(pathError("close", file.path, errno));
  return {};
}

Status writeNamedFile(const std::string& file, std::string_view data, mode_t mode) {
  auto target = resolveNamedFile(file);
  if (!target) return fail(target.error());
  if (target->in_place) return writeInPlace(*target, data);
  auto st = replaceFile(target->path, data, mode);
  if (!st) return fail(namedFileError(file, st.error()));
  return st;
}

Error namedFileError(const std::string& file, const Error& err) {
  const int e = err.sysErrno();
  if (e == 0) return err;
  // The temporary file beside it is the tool's own affair: a failure names
  // the file the operator gave, and a directory that takes no new file.
  Error out = err.message().starts_with("open ")
                  ? pathError("write", file + ": cannot make a new file in " + path::dir(file), e)
                  : pathError("write", file, e);
  out.alsoIs(err);
  return out;
}

Result<int> openLog(const std::string& file, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  const int e = errno;
  struct stat st {};
  if (e == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Error err("open " + file + ": is a symbolic link");
    err.withErrno(e);
    return fail(std::move(err));
  }
  return fail(pathError("open", file, e));
}

Status appendLine(const std::string& file, std::string_view line, mode_t mode, bool* opened) {
  if (opened) *opened = false;
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  auto log = openLog(file, mode);
  if (!log) return fail(log.error());
  FileDescriptor fd(*log);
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
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

bool exists(const std::string& file) {
  struct stat st {};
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

Result<LineRunReader> LineRunReader::open(const std::string& file, const Options& options) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", file, errno));
  return LineRunReader(fd, file, options);
}

LineRunReader::LineRunReader(int fd, std::string file, const Options& options)
    : fd_(fd),
      file_(std::move(file)),
      block_(std::max<std::size_t>(options.lines.block_size, 1)),
      max_line_(options.lines.max_line),
      padding_(options.padding),
      buffers_(std::max<std::size_t>(options.buffers, 1)) {}

LineRunReader::LineRunReader(LineRunReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      block_(other.block_),
      max_line_(other.max_line_),
      padding_(other.padding_),
      buffers_(std::move(other.buffers_)),
      current_(other.current_),
      filled_(other.filled_),
      tail_(other.tail_),
      skipping_(other.skipping_),
      eof_(other.eof_) {}

LineRunReader::~LineRunReader() {
  if (fd_ >= 0) ::close(fd_);
}

void LineRunReader::reserveBlock(std::size_t partial) {
  // A partial line of up to max_line bytes plus one block must fit; a
  // buffer only grows that far when a line is actually that long.
  const std::size_t limit = block_ + max_line_ + 1;
  Buffer& buf = buffers_[current_];
  const std::size_t used = filled_ + partial;
  if ((buf.capacity >= used && buf.capacity - used >= block_) || buf.capacity >= limit) return;
  const std::size_t grown = std::min(limit, std::max({block_, buf.capacity * 2, used + block_}));
  auto bigger = std::make_unique_for_overwrite<char[]>(grown + padding_);
  if (filled_ > 0) std::memcpy(bigger.get(), buf.data.get(), filled_);
  std::memset(bigger.get() + grown, 0, padding_);
  buf.data = std::move(bigger);
  buf.capacity = grown;
}

Result<std::string_view> LineRunReader::next(const std::function<void()>& on_too_long) {
  if (eof_) return std::string_view{};
  {
    // The bytes not given out yet move on to the next buffer; the one just
    // given out stays as it is.
    const Buffer& from = buffers_[current_];
    const std::size_t rest = filled_ - tail_;
    current_ = (current_ + 1) % buffers_.size();
    filled_ = 0;
    if (rest > 0) {
      if (&buffers_[current_] == &from) {
        std::memmove(from.data.get(), from.data.get() + tail_, rest);
        filled_ = rest;
      } else {
        // The partial line moves on to the next buffer, grown when it
        // needs to be.
        reserveBlock(rest);
        std::memcpy(buffers_[current_].data.get(), from.data.get() + tail_, rest);
        filled_ = rest;
      }
    }
    tail_ = 0;
  }
  for (;;) {
    reserveBlock();
    char* buf = buffers_[current_].data.get();
    // One block at a time keeps runs, and what is made of them, small.
    const std::size_t room = std::min(block_, buffers_[current_].capacity - filled_);
    ssize_t n = ::read(fd_, buf + filled_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", file_, errno));
    }
    eof_ = n == 0;
    filled_ += static_cast<std::size_t>(n);
    std::size_t start = 0;
    if (skipping_) {
      // The rest of a dropped line runs up to its line feed.
      const char* nl = static_cast<const char*>(std::memchr(buf, '\n', filled_));
      if (nl != nullptr) {
        start = static_cast<std::size_t>(nl - buf) + 1;
        skipping_ = false;
      } else {
        start = filled_;
      }
    }
    std::size_t end = start;
    if (const void* last = ::memrchr(buf + start, '\n', filled_ - start)) {
      end = static_cast<std::size_t>(static_cast<const char*>(last) - buf) + 1;
    }
    if (eof_) {
      // The last line may lack its line feed.
      if (!skipping_) end = filled_;
      tail_ = filled_;
      return std::string_view(buf + start, end - start);
    }
    if (end > start) {
      tail_ = end;
      if (filled_ - end > max_line_) {
        // Drop the partial line after the run and the rest of it to come.
        if (on_too_long) on_too_long();
        skipping_ = true;
        tail_ = filled_;
      }
      return std::string_view(buf + start, end - start);
    }
    std::size_t rest = filled_ - start;
    if (rest > max_line_) {
      // Drop the partial line and everything up to its line feed.
      if (!skipping_ && on_too_long) on_too_long();
      skipping_ = true;
      rest = 0;
    } else if (skipping_) {
      rest = 0;
    }
    std::memmove(buf, buf + start, rest);
    filled_ = rest;
  }
}

Status scanLineRuns(const std::string& file, const LineScanOptions& options,
                    const std::function<bool(std::string_view run)>& visit,
                    const std::function<void()>& on_too_long, bool* opened) {
  if (opened) *opened = false;
  auto reader = LineRunReader::open(file, {.lines = options});
  if (!reader) return fail(reader.error());
  if (opened) *opened = true;
  for (;;) {
    auto run = reader->next(on_too_long);
    if (!run) return fail(run.error());
    if (run->empty() || !visit(*run)) return {};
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

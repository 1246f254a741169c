#include "base/trust.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"

namespace tarvik::base::trust {
namespace {

Error refusal(std::string text) {
  Error err(std::move(text));
  err.alsoIs(ErrUntrusted);
  return err;
}

// The path as one shell word, to be pasted into the command a refusal names.
std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string octalMode(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

bool oursOrRoot(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The way out of a directory that cannot be trusted: the data directory is
// left for another, one below it is moved aside so that the tool makes its
// own afresh.
std::string wayOut(const std::string& dir, bool top, std::string_view elsewhere) {
  if (top) return fmt::format("choose another path with {}", elsewhere);
  return fmt::format("move it aside with: mv {} {}", shellWord(dir), shellWord(dir + ".untrusted"));
}

// The directories from `data_dir` down to the one holding `file`, the data
// directory first. A file outside the data directory has only its own.
std::vector<std::string> dirsDown(const std::string& data_dir, const std::string& file) {
  const std::string top = path::clean(data_dir);
  std::vector<std::string> below;
  for (std::string at = path::dir(file); at != top; at = path::dir(at)) {
    if (at == "." || at == "/" || at.size() < top.size()) {
      return {path::dir(file)};
    }
    below.push_back(at);
  }
  std::vector<std::string> out{top};
  out.insert(out.end(), below.rbegin(), below.rend());
  return out;
}

}  // namespace

Status checkDir(const std::string& dir, std::string_view what, bool top,
                std::string_view elsewhere) {
  struct stat st {};
  // Nothing there, or no directory on the way to it: nothing to judge, and
  // what comes next says so in its words.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(pathError("stat", dir, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (!oursOrRoot(st.st_uid)) {
      return fail(refusal(fmt::format(
          "refusing the directory {} of the {}: it is a symbolic link owned by {}, who may point "
          "it anywhere; {}",
          dir, what, env::accountName(st.st_uid),
          top ? wayOut(dir, top, elsewhere)
              : fmt::format("remove it with: rm {}", shellWord(dir)))));
    }
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fail(pathError("stat", dir, errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) return {};
  if (!oursOrRoot(st.st_uid)) {
    return fail(refusal(fmt::format(
        "refusing the directory {} of the {}: it is owned by {}, who may replace what is in it; "
        "{}",
        dir, what, env::accountName(st.st_uid), wayOut(dir, top, elsewhere))));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // A sticky bit keeps others from replacing our names, not from putting
    // theirs where ours are still to be made.
    const std::string mend = st.st_uid == ::geteuid()
                                 ? fmt::format("make it private with: chmod go-w {}", shellWord(dir))
                                 : wayOut(dir, top, elsewhere);
    return fail(refusal(fmt::format("refusing the directory {} of the {}: other users may write it "
                                    "(mode {}); {}",
                                    dir, what, octalMode(st.st_mode), mend)));
  }
  return {};
}

Status checkDirs(const std::string& data_dir, const std::string& file, std::string_view what,
                 std::string_view elsewhere) {
  const auto dirs = dirsDown(data_dir, file);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (auto st = checkDir(dirs[i], what, i == 0, elsewhere); !st) return st;
  }
  return {};
}

Status makeDirs(const std::string& data_dir, const std::string& file, std::string_view what,
                std::string_view elsewhere) {
  // What exists is judged before anything is made in it; when the file's
  // directory is there, nothing is made and that judgement stands.
  if (auto st = checkDirs(data_dir, file, what, elsewhere); !st) return st;
  struct stat there {};
  if (::stat(path::dir(file).c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return {};
  if (auto st = fs::mkdirAll(path::dir(file), 0700); !st) return st;
  return checkDirs(data_dir, file, what, elsewhere);
}

Status checkFile(const struct stat& st, const std::string& path, const FileRule& rule) {
  if (!S_ISREG(st.st_mode)) {
    const std::string mend = S_ISDIR(st.st_mode) ? wayOut(path, false, {})
                                                 : fmt::format("remove it with: rm {}", shellWord(path));
    return fail(refusal(fmt::format("refusing {} {}: it is {}, not a regular file; {}", rule.what,
                                    path, fs::fileKind(st), mend)));
  }
  const uid_t us = ::geteuid();
  if (st.st_uid != us) {
    // Someone else's file may hold anything they chose.
    return fail(refusal(fmt::format(
        "refusing {} {}: it is owned by {}, not by {}; remove it with: rm {}", rule.what, path,
        env::accountName(st.st_uid), env::accountName(us), shellWord(path))));
  }
  const bool secret = rule.holds == Holds::Secret;
  if ((st.st_mode & (secret ? 077 : 022)) != 0) {
    return fail(refusal(fmt::format(
        "refusing {} {}: group or others may {} it (mode {}); make it private with: chmod 600 {}",
        rule.what, path, secret ? "read or write" : "write", octalMode(st.st_mode),
        shellWord(path))));
  }
  return {};
}

namespace {

// openFile once its directories have been judged.
Result<int> openInJudgedDirs(const std::string& file, int flags, mode_t mode, const FileRule& rule,
                             bool* opened) {
  const int fd =
      ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    // A link (ELOOP), a FIFO nobody reads (ENXIO), a device: what stands
    // there is named, not the open's errno.
    struct stat there {};
    if (e != ENOENT && ::lstat(file.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
      return fail(checkFile(there, file, rule).error());
    }
    return fail(pathError("open", file, e));
  }
  if (opened) *opened = true;
  struct stat st {};
  Status admitted = ::fstat(fd, &st) == 0 ? checkFile(st, file, rule)
                                          : Status(fail(pathError("stat", file, errno)));
  if (admitted && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    admitted = fail(pathError("open", file, errno));
  }
  if (!admitted) {
    ::close(fd);
    return fail(admitted.error());
  }
  return fd;
}

}  // namespace

Result<int> openFile(const std::string& data_dir, const std::string& file, int flags, mode_t mode,
                     const FileRule& rule, bool* opened) {
  if (opened) *opened = false;
  if (auto st = checkDirs(data_dir, file, rule.what); !st) return fail(st.error());
  return openInJudgedDirs(file, flags, mode, rule, opened);
}

Status checkPath(const std::string& data_dir, const std::string& file, const FileRule& rule) {
  auto fd = openFile(data_dir, file, O_RDONLY, 0, rule);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

Result<std::string> readFile(const std::string& data_dir, const std::string& file,
                             const FileRule& rule, bool* opened) {
  bool was_opened = false;
  if (opened) *opened = false;
  if (auto st = checkDirs(data_dir, file, rule.what); !st) return fail(st.error());
  auto data = fs::readAdmitted(
      file, [&](const struct stat& st) { return checkFile(st, file, rule); }, &was_opened);
  if (opened) *opened = was_opened;
  if (!data && !was_opened) {
    // A link in the file's place fails the open (ELOOP): named as itself.
    struct stat there {};
    if (!is(data.error(), ErrNotExist) && ::lstat(file.c_str(), &there) == 0 &&
        !S_ISREG(there.st_mode)) {
      return fail(checkFile(there, file, rule).error());
    }
  }
  return data;
}

Status replaceFile(const std::string& data_dir, const std::string& file, std::string_view data,
                   const FileRule& rule) {
  if (auto st = makeDirs(data_dir, file, rule.what); !st) return st;
  return fs::replaceFile(file, data, 0600);
}

Status appendLine(const std::string& data_dir, const std::string& file, std::string_view line,
                  const FileRule& rule, bool* opened) {
  if (opened) *opened = false;
  if (auto st = makeDirs(data_dir, file, rule.what); !st) return st;
  auto fd = openInJudgedDirs(file, O_WRONLY | O_APPEND | O_CREAT, 0600, rule, opened);
  if (!fd) return fail(fd.error());
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  // One write: concurrent appenders never interleave inside a line.
  ssize_t n;
  do {
    n = ::write(*fd, whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  const int e = n < 0 ? errno : static_cast<std::size_t>(n) != whole.size() ? EIO : 0;
  if (::close(*fd) != 0 && e == 0) return fail(pathError("close", file, errno));
  if (e != 0) return fail(pathError("write", file, e));
  return {};
}

Result<FileLock> lockFile(const std::string& data_dir, const std::string& file,
                          const FileRule& rule, std::chrono::milliseconds wait) {
  auto fd = openFile(data_dir, file, O_RDWR | O_CREAT, 0600, rule);
  if (!fd) return fail(fd.error());
  return FileLock::hold(*fd, file, wait);
}

}  // namespace tarvik::base::trust

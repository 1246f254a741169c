// An exclusive advisory lock (flock) on a lock file, held for the life of
// the handle. Every open of the file is its own holder, so two threads of
// one process exclude each other as two processes do.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tarvik::base {

inline const Error ErrLockBusy = Error::sentinel("lock is busy");

class FileLock {
 public:
  // Opens (creating it 0600 when missing; it is never deleted) and locks
  // `path`, retrying until `wait` has passed. A lock still held by someone
  // else then fails with ErrLockBusy; open errors read "open <path>: ...".
  [[nodiscard]] static Result<FileLock> acquire(const std::string& path,
                                                std::chrono::milliseconds wait);
  // Locks the open lock file `fd` (the handle's from now on, closed on
  // failure too) as acquire does; `path` names it in errors.
  [[nodiscard]] static Result<FileLock> hold(int fd, const std::string& path,
                                             std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarvik::base

#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarvik::base {

namespace {
constexpr std::chrono::milliseconds kLockPollPause{2};
}  // namespace

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  return hold(fd, path, wait);
}

Result<FileLock> FileLock::hold(int fd, const std::string& path, std::chrono::milliseconds wait) {
  FileLock lock(fd);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return fail(pathError("lock", path, e));
    if (std::chrono::steady_clock::now() >= deadline) return fail(ErrLockBusy);
    // Every waiter looks as often as every other, however long it has
    // waited: a waiter that backed off while newcomers looked every
    // millisecond could lose each hand-over and wait out its whole limit
    // behind a queue that keeps moving. A look is one system call.
    std::this_thread::sleep_for(kLockPollPause);
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace tarvik::base

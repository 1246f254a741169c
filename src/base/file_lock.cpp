#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarvik::base {

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  FileLock lock(fd);
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return fail(pathError("lock", path, e));
    if (std::chrono::steady_clock::now() >= deadline) return fail(ErrLockBusy);
    std::this_thread::sleep_for(pause);
    // Back off to 20 ms so a long wait does not spin, while a short hold
    // (one save takes a few milliseconds) is noticed quickly.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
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

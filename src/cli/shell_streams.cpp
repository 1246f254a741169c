/*
 * Moves bytes between a shell session and local descriptors or streams. The source polls its input
 * together with a private pipe, so stop() can wake a blocked read from another thread. The sinks
 * hand each piece on before write() returns, and the cleaning one carries its state from piece to
 * piece until finish().
 */
#include "cli/shell_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_wait.h"

namespace tarvik::cli {

StoppableFdSource::StoppableFdSource(int fd) : fd_(fd) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
}

StoppableFdSource::~StoppableFdSource() {
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

base::Result<std::size_t> StoppableFdSource::read(char* buf, std::size_t n) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, stop_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    // Stop is checked before the input, so a key typed by then stays unread; its byte is never
    // drained, so later reads return 0 too.
    if (fds[1].revents != 0) return std::size_t{0};
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return base::fail(base::sysError("read", errno));
    return static_cast<std::size_t>(got);
  }
}

void StoppableFdSource::stop() {
  if (stop_[1] < 0) return;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
}

base::Status StreamSink::write(std::string_view data) {
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));
  out_.flush();
  if (!out_) return base::fail("write: output stream failed");
  return {};
}

FdSink::FdSink(int fd, std::string name, base::Context ctx)
    : fd_(fd), name_(std::move(name)), ctx_(std::move(ctx)), room_(base::writeRoom(fd)) {}

base::Status FdSink::write(std::string_view data) {
  bool ended = false;
  auto st = base::writeAllWithin(ctx_, fd_, data, name_, room_, &ended);
  // When the context ended the write, its error goes back unmarked; only a failure of the write
  // itself carries ErrLocalWrite.
  if (st || ended) return st;
  return base::fail(std::move(st.error().alsoIs(ErrLocalWrite)));
}

base::Status CleanTextSink::write(std::string_view data) {
  text_.clear();
  clean_.feed(data, text_);
  // A person reads it as it comes.
  out_ << text_;
  out_.flush();
  return {};
}

void CleanTextSink::finish() {
  text_.clear();
  clean_.finish(text_);
  out_ << text_;
  out_.flush();
}

}  // namespace tarvik::cli

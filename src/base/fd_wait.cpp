#include "base/fd_wait.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stop_token>
#include <string>

namespace tarvik::base {
namespace {

// poll(2)'s wait for what is left of the context's time (-1: none set).
int pollWait(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return -1;
  // A millisecond past the deadline, so the wait does not end just before it.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count() + 1);
}

// waitReady, telling in `*ended` whether the context's end was its failure.
Status waitFor(const Context& ctx, int fd, short events, bool* ended) {
  pollfd ready{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&ready, 1, 0);
    if (rc > 0) return {};
    if (rc == 0) break;
    if (errno != EINTR) return fail(sysError("poll", errno));
  }
  // Only a wait that must block pays for the wake: the context's stop is
  // told through a pipe the poll watches beside `fd`; a deadline is the
  // poll's own time limit, as it is not signalled.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("pipe", errno));
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } closer{wake};
  std::stop_callback on_stop(ctx.stopToken(), [&] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
  });
  pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
  for (;;) {
    if (auto err = ctx.err()) {
      *ended = true;
      return fail(*err);
    }
    const int rc = ::poll(p, 2, pollWait(ctx));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(sysError("poll", errno));
    if (p[0].revents != 0) return {};
  }
}

}  // namespace

Status waitReady(const Context& ctx, int fd, short events) {
  bool ended = false;
  return waitFor(ctx, fd, events, &ended);
}

std::size_t writeRoom(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return PIPE_BUF;
  return std::string::npos;
}

Status writeAllWithin(const Context& ctx, int fd, std::string_view data, std::string_view name,
                      std::size_t room, bool* ctx_ended) {
  while (!data.empty()) {
    bool ended = false;
    if (auto st = waitFor(ctx, fd, POLLOUT, &ended); !st) {
      if (ctx_ended != nullptr) *ctx_ended = ended;
      return st;
    }
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), room));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A write that takes nothing is as final as a failed one.
    const int e = n < 0 ? errno : ENOSPC;
    if (n <= 0) return fail(sysError("write " + std::string(name), e));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarvik::base

#include "base/fd_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_streambuf.h"

namespace tarvik::base {
namespace {

const Error ErrStopped = Error::sentinel("interrupted");

// A pipe whose reader never reads: its read end stays open, so a write
// that finds it full waits rather than fails.
struct StalledPipe {
  int fds[2] = {-1, -1};
  StalledPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~StalledPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool full() const {
    pollfd p{fds[1], POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // What the writer got into it, read only now.
  std::string drained() const {
    std::string out;
    char buf[4096];
    const int fl = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, fl | O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string stallBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

// The context's end, as it comes to a writer stuck on a full pipe: its
// time limit, or a stop once the pipe is full.
struct EndCase {
  const char* what;
  std::function<Context(const StalledPipe&, std::thread&)> start;
  const Error& is;
};

const std::vector<EndCase>& endCases() {
  static const std::vector<EndCase> cases = {
      {"time limit",
       [](const StalledPipe&, std::thread&) {
         return Context::withTimeout(Context::background(), std::chrono::milliseconds(50));
       },
       ErrDeadlineExceeded},
      {"stop once full",
       [](const StalledPipe& pipe, std::thread& stopper) {
         auto ctx = Context::withCancel(Context::background());
         stopper = std::thread([&pipe, ctx] {
           while (!pipe.full()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           ctx.cancel(ErrStopped);
         });
         return ctx;
       },
       ErrStopped},
  };
  return cases;
}

TEST(FdWaitTest, AWriteToAStalledPipeEndsWithTheContextHavingWrittenAPrefix) {
  const std::string data = stallBytes(1 << 20);
  for (const EndCase& c : endCases()) {
    StalledPipe pipe;
    std::thread stopper;
    const Context ctx = c.start(pipe, stopper);
    bool ended = false;
    auto st =
        writeAllWithin(ctx, pipe.fds[1], data, "standard output", writeRoom(pipe.fds[1]), &ended);
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(is(st.error(), c.is)) << c.what << ": " << st.error().message();
    EXPECT_TRUE(ended) << c.what;
    const std::string got = pipe.drained();
    EXPECT_FALSE(got.empty()) << c.what;
    EXPECT_EQ(got, data.substr(0, got.size())) << c.what;
  }
}

TEST(FdWaitTest, AReaderThatReadsGetsEveryByteInOrder) {
  const std::string data = stallBytes(3 << 20);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buf[7000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  auto st =
      writeAllWithin(Context::background(), fds[1], data, "standard output", writeRoom(fds[1]));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// The result stream on a reader that stopped reading fails with the
// command's stop instead of holding the command; a write that need not
// wait still goes after the stop (a clean-up's last words).
TEST(FdWaitTest, TheResultStreamOnAStalledPipeFailsWithTheStop) {
  for (const EndCase& c : endCases()) {
    StalledPipe pipe;
    std::thread stopper;
    FdStreamBuf buf(pipe.fds[1], "standard output", false);
    buf.waitWithin(c.start(pipe, stopper));
    std::vector<std::string> told;
    buf.onFailure([&](const Error& e) { told.push_back(e.message()); });
    std::ostream out(&buf);
    const std::string piece = stallBytes(FdStreamBuf::kBufferSize);
    while (out.good()) out << piece;
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(buf.failure()) << c.what;
    EXPECT_TRUE(is(*buf.failure(), c.is)) << c.what;
    EXPECT_EQ(buf.failure()->message(), "write standard output: " + c.is.message()) << c.what;
    EXPECT_EQ(told, std::vector<std::string>{buf.failure()->message()}) << c.what;
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    FdStreamBuf buf(fds[1], "standard error", false);
    auto ctx = Context::withCancel(Context::background());
    ctx.cancel(ErrStopped);
    buf.waitWithin(ctx);
    std::ostream err(&buf);
    err << "cleaned up\n" << std::flush;
    EXPECT_TRUE(err.good());
  }
  char got[32] = {};
  EXPECT_EQ(::read(fds[0], got, sizeof got), 11);
  EXPECT_EQ(std::string(got), "cleaned up\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tarvik::base

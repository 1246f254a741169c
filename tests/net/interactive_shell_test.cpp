// The pass-through shell and the embedded session on a pseudo-terminal
// through a real sshd.
#include "cluster/interactive_shell.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "cluster/normalize.h"
#include "ssh_fixture.h"
#include "support/deadline.h"

namespace tarvik::net {
namespace {

using namespace std::chrono_literals;

using testing::within;

// Keeps what the shell printed; waiters can block until a text shows up.
class RecordingSink final : public cluster::ByteSink {
 public:
  // Output can arrive split at any byte, so each piece is appended and the waiters look again. It
  // returns success each time, so the sink itself does not end a shell.
  base::Status write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    cv_.notify_all();
    return {};
  }
  // Searches the whole text gathered so far, not just the newest piece, so a needle split over two
  // writes is found, and one printed before the call returns at once. False means the limit passed
  // first.
  bool waitFor(std::string_view needle, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A terminal type is trimmed, and a blank one falls back to TERM, then to xterm-256color; a width
// or height not above zero becomes 120 or 32. So " vt100 " wins over TERM=screen as "vt100", while
// "  " with width -1 gives screen at 120 by 32.
TEST(InteractivePtyTest, TerminalTypeAndSizeRules) {
  struct Case {
    std::string term;
    std::optional<std::string> env_term;
    int width, height;
    std::string want_term;
    int want_cols, want_rows;
  };
  const Case cases[] = {
      {"", std::nullopt, 0, 0, "xterm-256color", 120, 32},
      {"  ", "screen", -1, 0, "screen", 120, 32},
      {" vt100 ", "screen", 100, 30, "vt100", 100, 30},
  };
  for (const auto& c : cases) {
    tarvik::testing::ScopedEnv env("TERM", c.env_term);
    auto pty = cluster::passThroughPty({.Term = c.term, .Width = c.width, .Height = c.height});
    EXPECT_EQ(pty.term, c.want_term) << c.term;
    EXPECT_EQ(pty.cols, c.want_cols);
    EXPECT_EQ(pty.rows, c.want_rows);
  }
  // The embedded shell never consults the environment.
  tarvik::testing::ScopedEnv env("TERM", "screen");
  EXPECT_EQ(cluster::embeddedPty(" ", 0, 0).term, "xterm-256color");
  // Unlike the pass-through shell, the embedded one keeps a type that is not blank as given,
  // leading space included.
  EXPECT_EQ(cluster::embeddedPty(" vt100", 80, 24).term, " vt100");
  EXPECT_EQ(cluster::embeddedPty("", 80, 24).cols, 80);
}

// A session made without a connection must be harmless to use: Read reports the end with zero
// bytes, Write fails with ErrClosedPipe, and Resize and Close succeed.
TEST(InteractiveSessionTest, WithoutAConnection) {
  cluster::InteractiveSession s;
  char c;
  EXPECT_EQ(s.Read(&c, 1).value(), 0u);
  auto w = s.Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::is(w.error(), cluster::ErrClosedPipe));
  EXPECT_TRUE(s.Resize(80, 24));
  EXPECT_TRUE(s.Close());
}

class ShellTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    // A skip in the base SetUp returns only from the base, so it has to be checked here before
    // hostLine() and commandNode() are used.
    if (IsSkipped()) return;
    home_.write(".ssh/known_hosts", hostLine());
    auto reg = cluster::newRegistry();
    reg.clusters.push_back(commandNode());
    // The tests pass "" as the cluster name; the active cluster is what that selects.
    reg.active_cluster_id = commandNode().id;
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  // Runs a command on the pass-through shell; its output and the result.
  std::pair<std::string, base::Status> passThrough(cluster::InteractiveShellOptions o) {
    // A new sink for each call keeps one case's output out of the next. Its text is taken only
    // after OpenInteractiveShell has returned.
    auto sink = std::make_shared<RecordingSink>();
    o.Stdout = sink;
    auto st = service_.OpenInteractiveShell(within(10s), "", o);
    return {sink->text(), st};
  }
};

TEST_F(ShellTest, PassThroughCommandSeesTheTerminalTypeAndSize) {
  // Without this, the case with an empty type would take the TERM of whoever runs the tests
  // instead of the default.
  tarvik::testing::ScopedEnv no_term("TERM", std::nullopt);
  struct Case {
    std::string term;
    int width, height;
    std::string want;
  };
  // stty prints rows before columns, so width 100 and height 30 read "30 100". The terminal turns
  // each newline into \r\n.
  const Case cases[] = {
      {"", 0, 0, "xterm-256color\r\n32 120\r\n"},
      {"vt100", 100, 30, "vt100\r\n30 100\r\n"},
  };
  for (const auto& c : cases) {
    auto [out, st] = passThrough(
        {.Term = c.term, .Width = c.width, .Height = c.height, .Command = "echo $TERM; stty size"});
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(ShellTest, PassThroughForwardsSizesWithBothSidesAboveZero) {
  struct Case {
    std::vector<cluster::InteractiveShellSize> sizes;
    std::string want;
  };
  // {0, 10} and {50, 0} each have a side of zero, so neither is sent on and stty still shows the
  // default 32 rows and 120 columns.
  const Case cases[] = {
      {{{100, 30}}, "30 100\r\n"},
      {{{0, 10}, {50, 0}}, "32 120\r\n"},
  };
  for (const auto& c : cases) {
    auto q = std::make_shared<cluster::InteractiveShellResizes>(4);
    for (auto s : c.sizes) q->tryPush(s);
    // The sizes are queued before the shell opens, but applied beside the running command. The
    // sleep gives them time to arrive before stty looks.
    auto [out, st] = passThrough({.Resize = q, .Command = "sleep 0.3; stty size"});
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(ShellTest, PassThroughInputAndExitStatusIsNoFailure) {
  struct Input final : cluster::ByteSource {
    std::string text = "hello\n";
    // Hands out at most n bytes and drops them from the text. With n = 4, "hello\n" goes out as
    // "hell", then "o\n", then 0, which marks the end of input.
    base::Result<std::size_t> read(char* buf, std::size_t n) override {
      std::size_t k = text.copy(buf, n);
      text.erase(0, k);
      return k;
    }
  };
  auto [out, st] = passThrough(
      {.Stdin = std::make_shared<Input>(), .Command = "read line; echo got:$line; exit 1"});
  EXPECT_TRUE(st) << st.error().message();
  // The pseudo-terminal echoes what was typed, whenever it arrived.
  EXPECT_TRUE(out.ends_with("hello\r\ngot:hello\r\n")) << out;
}

TEST_F(ShellTest, PassThroughCancelledSendsHupAndReturnsTheContextError) {
  // The marker lives in this test's own directory, writable by the node's
  // account.
  tarvik::testing::TempDir dir;
  if (const auto& u = SharedSshd::get().user) {
    const passwd* pw = ::getpwnam(u->name().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(dir.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  const std::string marker = dir.file("hup");
  auto sink = std::make_shared<RecordingSink>();
  auto ctx = base::Context::withCancel(base::Context::background());
  // OpenInteractiveShell blocks until the shell ends, so it runs on another thread while this one
  // waits for "ready" and cancels.
  auto call = std::async(std::launch::async, [&] {
    return service_.OpenInteractiveShell(
        ctx, "",
        {.Stdout = sink,
         // The shell waits in `wait`, which a trapped signal ends at once: a
         // foreground sleep could miss the HUP while it starts, and the
         // shell would run the trap only once the sleep is over.
         .Command = "trap 'echo hup > " + marker +
                    "; exit 0' HUP; sleep 5 </dev/null >/dev/null 2>&1 & echo ready; wait"});
  });
  // "ready" is printed after the trap is set. A HUP sent earlier could end the shell without the
  // marker being written.
  ASSERT_TRUE(sink->waitFor("ready", 10s)) << sink->text();
  const auto t0 = std::chrono::steady_clock::now();
  ctx.cancel();
  auto st = call.get();
  // Well below the command's own 5 s sleep, so a call that merely waited for the command to end
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled));
  bool hup = false;
  // The shell writes the marker in its own time, perhaps after the call has returned, so it is
  // polled for about 2 s (100 times 20 ms). Comparing the whole content passes over a file created
  // but not yet filled.
  for (int i = 0; i < 100 && !hup; ++i, std::this_thread::sleep_for(20ms)) {
    hup = tarvik::testing::readAll(marker) == "hup\n";
  }
  EXPECT_TRUE(hup) << sink->text() << "\nsshd: " << SharedSshd::get().server->log();
}

TEST_F(ShellTest, SetupErrors) {
  auto missing = service_.OpenInteractiveShell(within(5s), "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), cluster::ErrClusterNotFound));
  // A copy of the working node under its own id and name, so that looking up "down" finds this
  // entry. Port 1 is expected to have no listener, which makes the dial itself fail.
  auto down = commandNode();
  down.id = "clu_down";
  down.name = "down";
  down.port = 1;
  auto reg = service_.load().value();
  reg.clusters.push_back(down);
  ASSERT_TRUE(service_.store()->Replace(reg));
  auto dial = service_.StartInteractiveShell(within(5s), "down", 80, 24, "");
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().message().starts_with("ssh dial: ")) << dial.error().message();
}

TEST_F(ShellTest, EmbeddedSessionDeliversABurstWholeThroughSmallReads) {
  auto s = service_.StartInteractiveShell(within(10s), "", 80, 24, "");
  ASSERT_TRUE(s) << s.error().message();
  auto& session = **s;
  // The same letters awk prints on the node: 97 is 'a', so i = 27 gives 'b' on both sides.
  std::string burst;
  for (int i = 0; i < 10000; ++i) burst += static_cast<char>('a' + i % 26);
  // The terminal may echo this line, but the echo holds the awk program, not its letters. The
  // final exit ends the shell, which lets the read loop below reach its zero count.
  ASSERT_TRUE(
      session.Write("awk 'BEGIN{for(i=0;i<10000;i++) printf \"%c\", 97+i%26}'; echo; exit\n"));
  std::string got;
  char buf[100];
  bool small = true;
  for (;;) {
    auto n = session.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    small = small && *n <= sizeof buf;
    got.append(buf, *n);
  }
  EXPECT_TRUE(small);
  // Searched for, not compared, because prompts and the echoed command may surround the burst. One
  // lost or reordered byte would still break the match.
  EXPECT_NE(got.find(burst + "\r\n"), std::string::npos) << got.size();
  auto done = session.Done()->pop();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << done->error().message();

  auto first = session.Close();
  // Closing twice is allowed, and the second call must give the same result as the first.
  auto second = session.Close();
  EXPECT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(session.Write("echo late\n"));
  EXPECT_TRUE(session.Resize(0, 24));
}

TEST_F(ShellTest, EmbeddedSessionResizeAndCloseWhileRunning) {
  auto s = service_.StartInteractiveShell(within(10s), "", 80, 24, "vt100");
  ASSERT_TRUE(s) << s.error().message();
  auto& session = **s;
  ASSERT_TRUE(session.Resize(90, 20));
  ASSERT_TRUE(session.Write("sleep 0.3; echo $TERM; stty size\n"));
  std::string got;
  char buf[256];
  // Waits for 20 rows and 90 columns, the size set by Resize and not the 80 by 24 from the start.
  // A Read that fails or returns zero stops the test instead of looping forever.
  while (got.find("20 90\r\n") == std::string::npos) {
    auto n = session.Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << got;
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("vt100\r\n"), std::string::npos) << got;
  // Closing from another thread ends a Read that is waiting.
  auto closer = std::async(std::launch::async, [&] { return session.Close(); });
  // No exit was typed, so the shell is still running and the close is what ends this loop. Either
  // a zero count or an error is accepted as the end.
  for (;;) {
    auto n = session.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  EXPECT_TRUE(closer.get());
}

}  // namespace
}  // namespace tarvik::net

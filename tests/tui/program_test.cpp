/*
 * Runs the program loop on a pseudo-terminal in its own thread and checks which messages the model
 * gets, what is written and how the run ends. The test thread types into the master side; the loop
 * reads the keys from the slave side and hands them to the model, which records them for waitFor,
 * while a reader thread gathers the output. A run goes start, wait for a message, cause the end,
 * then finish, which joins the loop before its status is read. The slave side stays open until
 * TearDown, so the terminal modes can still be compared after the loop has ended.
 */
#include "tui/program.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/pty_process.h"

namespace tarvik::tui {
namespace {

using namespace std::chrono_literals;

// The tests' own message type; `value` tells which command or tick sent it and is recorded as
// "result N".
struct ResultMsg {
  int value = 0;
};

// A model that writes down every message it gets and lets the test decide
// what each one does.
class RecordingModel : public Model {
 public:
  // Set both hooks before start(): the loop's thread calls them without a lock. An unset hook
  // stands for an empty command.
  std::function<Cmd()> on_init;
  std::function<Cmd(const Msg&)> on_update;

  Cmd init() override { return on_init ? on_init() : Cmd(); }
  // The message is recorded before the hook runs, so one whose hook throws is recorded too. A "q"
  // key returns quit() and never reaches on_update.
  Cmd update(const Msg& msg) override {
    std::string seen;
    if (const auto* k = msg.as<KeyMsg>()) seen = "key " + k->key.name();
    if (const auto* w = msg.as<WindowSizeMsg>())
      seen = "size " + std::to_string(w->width) + "x" + std::to_string(w->height);
    if (const auto* r = msg.as<ResultMsg>()) seen = "result " + std::to_string(r->value);
    if (msg.is<TickMsg>()) seen = "tick";
    {
      // The lock covers the record alone, so on_update runs without it.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    cv_.notify_all();
    if (const auto* k = msg.as<KeyMsg>(); k && k->key.name() == "q") return quit();
    return on_update ? on_update(msg) : Cmd();
  }
  // Counts the calls, so frames() gives the number of views asked for and no two frames have the
  // same text.
  std::string view() override { return "frame " + std::to_string(++frames_); }
  int frames() const { return frames_.load(); }

  // Waits (up to 10 s) until `what` has been seen.
  bool waitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    // The predicate searches the whole record, so a message that came before the call counts too.
    // Waiting twice for the same text does not wait for a second arrival.
    return cv_.wait_for(lock, 10s,
                        [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::atomic<int> frames_{0};
};

// A pseudo-terminal whose program side the loop runs on; everything the
// loop writes is collected from the other side.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // The size is given at opening, which is why the tests expect "size 100x30" first. The modes
    // are saved next, before a loop can change them.
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    // Output is drained all the time, because a pty's buffer is limited and a full one would block
    // the loop's writes. The lock is taken after the read, so output() never waits on a blocked
    // read.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(out_mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  void TearDown() override {
    // Closing the program side ends the reader's read with EIO.
    ::close(slave_);
    // Joined while master_ is still open, so the descriptor is not closed under a running read.
    reader_.join();
    ::close(master_);
  }

  // A negative `input` means the terminal itself; another descriptor lets a test close the input
  // alone. The model is captured by reference and must outlive the loop, while the options are
  // copied because they are local.
  void start(RecordingModel& model, int input = -1) {
    ProgramOptions options{.input_fd = input >= 0 ? input : slave_,
                           .output_fd = slave_,
                           .silence_std_streams = false,
                           .escape_wait = 20ms};
    loop_ = std::thread([this, &model, options] { status_ = runProgram(model, options); });
  }
  base::Status finish() {
    // The join also makes status_ readable here, as the loop's thread writes it last. After it,
    // start() may be called again.
    loop_.join();
    return status_;
  }
  void type(std::string_view bytes) {
    // A failed assertion leaves this helper but not the calling test.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string output() {
    std::lock_guard lock(out_mu_);
    return out_;
  }
  // The output once it ends with `tail` (or after 10 s).
  std::string outputEndingWith(std::string_view tail) {
    // The reader may lag behind the loop, so output can still be arriving after finish() returns;
    // hence the polling.
    for (int i = 0; i < 1000 && !output().ends_with(tail); ++i) std::this_thread::sleep_for(10ms);
    return output();
  }
  void expectRestored() {
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_TRUE(testing::sameModes(before_, after));
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
  std::thread reader_, loop_;
  std::mutex out_mu_;
  std::string out_;
  base::Status status_;
};

TEST_F(ProgramTest, SizeFirstKeysThenQuitRestoresTheTerminal) {
  RecordingModel model;
  start(model);
  ASSERT_TRUE(model.waitFor("size 100x30"));
  termios raw{};
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  // Echo being off shows that the modes did change; without this, expectRestored() would also pass
  // for a loop that never touched them.
  EXPECT_EQ(raw.c_lflag & ECHO, 0u);
  type("a\x1b[1;3A");
  ASSERT_TRUE(model.waitFor("key alt+up"));
  type("q");
  ASSERT_TRUE(finish().has_value());
  std::vector<std::string> seen = model.seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "size 100x30");
  EXPECT_EQ(seen[1], "key a");
  expectRestored();
  const std::string out = outputEndingWith("\x1b[?1049l");
  // Alternate screen, hidden cursor, bracketed paste: the ending checked below undoes them in
  // reverse order.
  EXPECT_NE(out.find("\x1b[?1049h\x1b[?25l\x1b[?2004h"), std::string::npos);
  EXPECT_NE(out.find("frame 1"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[?2004l\x1b[?25h\x1b[?1049l")) << out;
}

TEST_F(ProgramTest, LoneEscAfterAWaitAndAltLetter) {
  RecordingModel model;
  start(model);
  ASSERT_TRUE(model.waitFor("size 100x30"));
  // A lone ESC may be the start of a sequence, so it counts as a key once escape_wait (20 ms here)
  // passes with nothing after it. Below, ESC and "f" go out in one write and make alt+f.
  type("\x1b");
  ASSERT_TRUE(model.waitFor("key esc"));
  type(
      "\x1b"
      "f");
  ASSERT_TRUE(model.waitFor("key alt+f"));
  type("q");
  ASSERT_TRUE(finish().has_value());
}

TEST_F(ProgramTest, CommandsBatchesAndTicksReachUpdate) {
  RecordingModel model;
  model.on_init = [] {
    // The empty command in the middle must not disturb its neighbours. Result 7 makes update
    // return a further command, so seeing 8 shows that commands from update run as well as those
    // from init.
    return batch(
        {Cmd([](const base::Context&) -> Msg { return ResultMsg{7}; }), Cmd(), tick(10ms)});
  };
  model.on_update = [](const Msg& msg) -> Cmd {
    if (const auto* r = msg.as<ResultMsg>(); r && r->value == 7) {
      return Cmd([](const base::Context&) -> Msg { return ResultMsg{8}; });
    }
    return {};
  };
  start(model);
  ASSERT_TRUE(model.waitFor("result 8"));
  ASSERT_TRUE(model.waitFor("tick"));
  type("q");
  ASSERT_TRUE(finish().has_value());
  EXPECT_TRUE(batch({}).empty());
  EXPECT_TRUE(batch({Cmd(), Cmd()}).empty());
}

int threadsOfThisProcess() {
  int n = 0;
  // Linux lists one entry per thread here; names starting with a dot are skipped. If the directory
  // cannot be opened, the count is 0.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  while (dirent* e = dir ? ::readdir(dir.get()) : nullptr) n += e->d_name[0] != '.';
  return n;
}

// A tick waits in the loop itself: an armed one holds no thread, and ticks
// arrive in the order they fall due, each with its own message.
TEST_F(ProgramTest, TicksTakeNoThreadAndArriveWhenDue) {
  RecordingModel idle;
  start(idle);
  ASSERT_TRUE(idle.waitFor("size 100x30"));
  // Both runs are counted at the same point, after the first size message, so the reader and loop
  // threads are in both numbers.
  const int without_tick = threadsOfThisProcess();
  type("q");
  ASSERT_TRUE(finish().has_value());

  RecordingModel ticking;
  ticking.on_init = [] {
    // The later tick is listed first, so arrival in list order would fail the test. The one-hour
    // tick has no message of its own and would show up as "tick"; quitting must not wait for it.
    return batch({tick(1h), tick(300ms, ResultMsg{2}), tick(100ms, ResultMsg{1})});
  };
  start(ticking);
  ASSERT_TRUE(ticking.waitFor("size 100x30"));
  EXPECT_EQ(threadsOfThisProcess(), without_tick);
  ASSERT_TRUE(ticking.waitFor("result 2"));
  type("q");
  ASSERT_TRUE(finish().has_value());
  const auto seen = ticking.seen();
  const auto first = std::find(seen.begin(), seen.end(), "result 1");
  // If "result 1" never came, its position is the end of the record and the comparison fails too.
  EXPECT_LT(first - seen.begin(), std::find(seen.begin(), seen.end(), "result 2") - seen.begin());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tick"), 0);
}

// A tick's frame waits a moment for the message of the work it started,
// and the two make one frame; a tick that starts nothing gets its own.
TEST_F(ProgramTest, ATickAndTheResultItStartedMakeOneFrame) {
  RecordingModel model;
  model.on_init = [] { return batch({tick(50ms, ResultMsg{1}), tick(400ms, ResultMsg{3})}); };
  model.on_update = [](const Msg& msg) -> Cmd {
    if (const auto* r = msg.as<ResultMsg>(); r && r->value == 1)
      return Cmd([](const base::Context&) -> Msg { return ResultMsg{2}; });
    return {};
  };
  start(model);
  ASSERT_TRUE(model.waitFor("result 2"));
  // Long enough for the shared frame to be drawn, yet short of the second tick: about 50 + 150 =
  // 200 ms, with that tick due at 400.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(model.frames(), 2);  // the size's, then the tick's with its result
  ASSERT_TRUE(model.waitFor("result 3"));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(model.frames(), 3);
  type("q");
  ASSERT_TRUE(finish().has_value());
}

// Of the timers of one key, only the last armed fires.
TEST_F(ProgramTest, ATimerOfAKeyReplacesThePendingOne) {
  RecordingModel model;
  model.on_init = [] {
    return batch({tick("cycle", 50ms, ResultMsg{1}), tick("other", 100ms, ResultMsg{2})});
  };
  model.on_update = [](const Msg& msg) -> Cmd {
    // The size message arms "cycle" again while its 50 ms timer is pending, so result 3 replaces
    // result 1. "other" falls due at 100 ms, before result 3, so by then its result can be
    // counted.
    if (msg.is<WindowSizeMsg>()) return tick("cycle", 200ms, ResultMsg{3});
    return {};
  };
  start(model);
  ASSERT_TRUE(model.waitFor("result 3"));
  type("q");
  ASSERT_TRUE(finish().has_value());
  const auto seen = model.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "result 1"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "result 2"), 1);
}

// A command started once another has delivered its message runs on the
// thread that other one ran on, not on a new one.
TEST_F(ProgramTest, ACommandTakesTheThreadOfOneThatEnded) {
  // Shared ownership keeps the list and its mutex alive for as long as a command holds them.
  auto tids = std::make_shared<std::vector<pid_t>>();
  auto mu = std::make_shared<std::mutex>();
  auto note = [tids, mu](int value) {
    return Cmd([tids, mu, value](const base::Context&) -> Msg {
      std::lock_guard lock(*mu);
      tids->push_back(::gettid());
      return ResultMsg{value};
    });
  };
  RecordingModel model;
  model.on_init = [&] { return note(1); };
  model.on_update = [&](const Msg& msg) -> Cmd {
    const auto* r = msg.as<ResultMsg>();
    // Each result starts the next command, 1 to 4, so no two overlap and one thread can serve all
    // four. Commands started together could not show this.
    return r != nullptr && r->value < 4 ? note(r->value + 1) : Cmd();
  };
  start(model);
  ASSERT_TRUE(model.waitFor("result 4"));
  type("q");
  ASSERT_TRUE(finish().has_value());
  std::lock_guard lock(*mu);
  ASSERT_EQ(tids->size(), 4u);
  for (pid_t tid : *tids) EXPECT_EQ(tid, tids->front());
  EXPECT_NE(tids->front(), ::gettid());
}

TEST_F(ProgramTest, QuitDoesNotWaitForCommandsInFlight) {
  // Shared because finish() may return while the command is still ending; the loop below then
  // polls for the flag.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  RecordingModel model;
  model.on_init = [cancelled] {
    return Cmd([cancelled](const base::Context& ctx) -> Msg {
      // The flag can be set within the test's 10 s only if cancelling the context cuts this sleep
      // short.
      ctx.sleepFor(1h);
      cancelled->store(ctx.done());
      return ResultMsg{1};
    });
  };
  start(model);
  ASSERT_TRUE(model.waitFor("size 100x30"));
  type("q");
  ASSERT_TRUE(finish().has_value());
  for (int i = 0; i < 1000 && !cancelled->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled->load());
}

TEST_F(ProgramTest, WindowChangeSendsTheNewSize) {
  RecordingModel model;
  start(model);
  ASSERT_TRUE(model.waitFor("size 100x30"));
  winsize ws{};
  ws.ws_col = 70;
  ws.ws_row = 20;
  // Setting the size signals the terminal's foreground process group, and nothing here makes this
  // pty the test's controlling terminal, so the test raises SIGWINCH itself.
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);
  ASSERT_TRUE(model.waitFor("size 70x20"));
  type("q");
  ASSERT_TRUE(finish().has_value());
}

TEST_F(ProgramTest, ExceptionInUpdateEndsWithAnErrorAndRestores) {
  RecordingModel model;
  model.on_update = [](const Msg& msg) -> Cmd {
    if (const auto* k = msg.as<KeyMsg>(); k && k->key.name() == "x")
      throw std::runtime_error("boom");
    return {};
  };
  start(model);
  ASSERT_TRUE(model.waitFor("size 100x30"));
  type("x");
  base::Status st = finish();
  ASSERT_FALSE(st.has_value());
  // The prefix names where the exception came from. It must be caught on the loop's thread, as one
  // that escaped a std::thread would terminate the process.
  EXPECT_EQ(st.error().message(), "update: boom");
  expectRestored();
  EXPECT_TRUE(outputEndingWith("\x1b[?1049l").ends_with("\x1b[?1049l"));
}

TEST_F(ProgramTest, ExceptionInACommandEndsWithAnError) {
  RecordingModel model;
  model.on_init = [] {
    return Cmd([](const base::Context&) -> Msg { throw std::runtime_error("lost"); });
  };
  start(model);
  base::Status st = finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "command: lost");
  expectRestored();
}

TEST_F(ProgramTest, TerminateSignalEndsTheProgram) {
  RecordingModel model;
  start(model);
  // The wait matters: SIGTERM's default action would end the test process if it were raised before
  // the loop handles it.
  ASSERT_TRUE(model.waitFor("size 100x30"));
  ::raise(SIGTERM);
  base::Status st = finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), ErrTerminated));
  expectRestored();
}

TEST_F(ProgramTest, ClosedInputEndsTheProgram) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  RecordingModel model;
  start(model, input[0]);
  ASSERT_TRUE(model.waitFor("size 100x30"));
  // The byte is still in the pipe when the write end closes, so "k" must reach the model before
  // the end of input stops the loop. The read end stays open until finish() returns.
  ASSERT_EQ(::write(input[1], "k", 1), 1);
  ::close(input[1]);
  base::Status st = finish();
  ::close(input[0]);
  EXPECT_TRUE(model.waitFor("key k"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "input closed");
}

TEST(MsgTest, HoldsAnyTypeAndTellsTypesApart) {
  Msg empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.as<ResultMsg>(), nullptr);
  Msg m = ResultMsg{3};
  ASSERT_TRUE(m.is<ResultMsg>());
  EXPECT_EQ(m.as<ResultMsg>()->value, 3);
  EXPECT_FALSE(m.is<KeyMsg>());
  Msg copy = m;
  // The same pointer from both shows that a copy shares the held value instead of duplicating it.
  EXPECT_EQ(copy.as<ResultMsg>(), m.as<ResultMsg>());
}

}  // namespace
}  // namespace tarvik::tui

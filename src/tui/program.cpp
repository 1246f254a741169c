#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <csignal>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/signal_watch.h"
#include "base/way_out.h"
#include "tui/renderer.h"
#include "tui/terminal.h"
#include "tui/winch.h"

namespace tarvik::tui {
namespace {

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[0m\x1b[H\x1b[2J";
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?2004l\x1b[?25h\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[0m\x1b[?25h";

// A quit is a way out like the others: in raw mode Ctrl-\ is a key, so the
// signal comes from outside, and its default action (a core dump) would
// take the program's clean-up with it.
constexpr int kGracefulSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

using Queue = base::Channel<Msg>;

// How long the frame after timers alone waits for a message to join it.
constexpr auto kTimerFrameWait = std::chrono::milliseconds(25);

struct InputClosedMsg {};
struct SignalMsg {
  int signo = 0;
};
struct CommandFailedMsg {
  std::string what;
};

// What a signal handler needs to put the terminal back. The handlers may
// only read it, and only async-signal-safe calls use it; there is one
// running program per process, so it is process-wide.
struct SignalRestore {
  std::atomic<int> tty_fd{-1};
  std::atomic<bool> alt_screen{false};
  std::atomic<bool> have_modes{false};
  int modes_fd = -1;
  termios modes{};
  std::atomic<int> saved_stdout{-1};
  std::atomic<int> saved_stderr{-1};
  std::atomic<int> signal_pipe{-1};
};
SignalRestore restore_state;
std::atomic<bool> program_running{false};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone; nothing left to tell it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Async-signal-safe: write, tcsetattr and dup2 only.
void restoreTerminalNow() {
  int fd = restore_state.tty_fd.exchange(-1);
  if (fd >= 0) {
    std::string_view leave = restore_state.alt_screen.load() ? kLeaveScreen : kShowCursor;
    writeAll(fd, leave);
  }
  if (restore_state.have_modes.exchange(false))
    ::tcsetattr(restore_state.modes_fd, TCSANOW, &restore_state.modes);
  if (int out = restore_state.saved_stdout.exchange(-1); out >= 0) ::dup2(out, STDOUT_FILENO);
  if (int err = restore_state.saved_stderr.exchange(-1); err >= 0) ::dup2(err, STDERR_FILENO);
}

void onGracefulSignal(int signo) {
  int saved = errno;
  int fd = restore_state.signal_pipe.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void onFatalSignal(int signo) {
  restoreTerminalNow();
  // SA_RESETHAND put the default action back: raise it again now.
  ::raise(signo);
}

// The program's handlers, put in place of the previous ones for its
// lifetime. A signal ignored when the program starts (a hang-up under
// nohup) stays ignored.
class SignalHandlers {
 public:
  SignalHandlers() {
    install(kGracefulSignals, onGracefulSignal, SA_RESTART);
    install(kFatalSignals, onFatalSignal, SA_RESETHAND | SA_NODEFER);
  }
  ~SignalHandlers() {
    for (auto p = previous_.rbegin(); p != previous_.rend(); ++p)
      ::sigaction(p->signal, &p->action, nullptr);
  }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  struct Previous {
    int signal;
    struct sigaction action;
  };

  void install(std::span<const int> signals, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    for (int signal : base::signalsNotIgnored({signals.begin(), signals.end()})) {
      Previous p{signal, {}};
      ::sigaction(signal, &sa, &p.action);
      previous_.push_back(p);
    }
  }

  std::vector<Previous> previous_;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int readEnd() const { return fds_[0]; }
  [[nodiscard]] int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

Msg runCommand(const Cmd::Fn& fn, const base::Context& ctx) {
  try {
    return fn(ctx);
  } catch (const std::exception& e) {
    return CommandFailedMsg{e.what()};
  } catch (...) {
    return CommandFailedMsg{"unknown exception"};
  }
}

// The threads the commands run on. A command never waits for another: it
// takes a thread that has finished its last command, else a new one. Up to
// kIdleThreads finished threads wait for the next command (a refresh cycle
// keeps a few commands going, so starting a thread and a library's
// per-thread state for each would be most of an idle cycle's work); more
// end. A command's function and all it owns are destroyed on its thread
// before the thread takes another or ends.
//
// Quitting never waits for a command: each thread is abandoned at once to
// the process's way out, which waits for it (bounded) before the process
// ends, as it may be inside libcurl or OpenSSL; the context ends on quit,
// and the waiting threads end when the loop does. Every thread owns the
// shared state, the queue and the context.
class CommandThreads {
 public:
  static constexpr int kIdleThreads = 4;

  CommandThreads(std::shared_ptr<Queue> queue, base::Context ctx)
      : shared_(std::make_shared<Shared>(std::move(queue), std::move(ctx))) {}
  ~CommandThreads() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->ending = true;
    }
    shared_->cv.notify_all();
  }
  CommandThreads(const CommandThreads&) = delete;
  CommandThreads& operator=(const CommandThreads&) = delete;

  void start(const Cmd& cmd) {
    for (const Cmd::Fn& fn : cmd.functions()) {
      {
        std::lock_guard lock(shared_->mu);
        shared_->jobs.push_back(fn);
        // A waiting thread is promised to this command: the next command
        // cannot count it again before it wakes.
        if (shared_->idle > 0) {
          --shared_->idle;
          shared_->cv.notify_one();
          continue;
        }
      }
      base::Worker worker;
      worker.start([shared = shared_] { work(*shared); });
      worker.abandon();
    }
  }

 private:
  struct Shared {
    Shared(std::shared_ptr<Queue> q, base::Context c) : queue(std::move(q)), ctx(std::move(c)) {}
    const std::shared_ptr<Queue> queue;
    const base::Context ctx;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Cmd::Fn> jobs;  // guarded by mu; each has a thread on its way
    int idle = 0;              // guarded by mu; waiting threads promised to none
    bool ending = false;       // guarded by mu
  };

  static void work(Shared& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&] { return !s.jobs.empty() || s.ending; });
      if (s.jobs.empty()) return;
      Cmd::Fn fn = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      Msg msg = runCommand(fn, s.ctx);
      fn = nullptr;
      lock.lock();
      // Counted as waiting before its message is out, so the commands that
      // message's update starts find this thread.
      const bool stay = !s.ending && s.idle < kIdleThreads;
      if (stay) ++s.idle;
      lock.unlock();
      if (msg) s.queue->tryPush(std::move(msg));
      if (!stay) return;
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_;
};

// Reads the terminal, decodes keys and hears the graceful signals, until
// told to stop.
class InputReader {
 public:
  InputReader(int fd, std::chrono::milliseconds escape_wait, std::shared_ptr<Queue> queue,
              int signal_fd)
      : fd_(fd), escape_wait_(escape_wait), queue_(std::move(queue)), signal_fd_(signal_fd) {
    thread_ = std::thread([this] { loop(); });
  }
  ~InputReader() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.writeEnd(), &b, 1);
    thread_.join();
  }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

 private:
  void push(std::vector<Key> keys) {
    for (Key& k : keys) queue_->tryPush(KeyMsg{std::move(k)});
  }

  void loop() {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_.readEnd(), POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    bool input_open = true;
    for (;;) {
      fds[0].fd = input_open ? fd_ : -1;
      const int timeout = decoder_.pending() ? static_cast<int>(escape_wait_.count()) : -1;
      int ready = ::poll(fds, 3, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        queue_->tryPush(InputClosedMsg{});
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        push(decoder_.flush());
        continue;
      }
      if (fds[2].revents != 0) {
        unsigned char signo = 0;
        while (::read(signal_fd_, &signo, 1) == 1) queue_->tryPush(SignalMsg{signo});
      }
      if (fds[0].revents != 0) {
        char buf[16384];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          push(decoder_.flush());
          queue_->tryPush(InputClosedMsg{});
          input_open = false;
          continue;
        }
        push(decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n))));
      }
    }
  }

  const int fd_;
  const std::chrono::milliseconds escape_wait_;
  std::shared_ptr<Queue> queue_;
  const int signal_fd_;
  KeyDecoder decoder_;
  Pipe stop_;
  std::thread thread_;
};

// Everything that changes the terminal and the process while the program
// runs, undone in reverse order when it ends.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> open(const ProgramOptions& options) {
    auto s = std::unique_ptr<Session>(new Session());
    s->tty_ = ::fcntl(options.output_fd, F_DUPFD_CLOEXEC, 3);
    if (s->tty_ < 0) return base::fail(base::sysError("dup", errno));
    if (isTerminal(options.input_fd)) {
      auto raw = RawModeGuard::enter(options.input_fd);
      if (!raw) return base::fail(raw.error());
      restore_state.modes = raw->saved();
      restore_state.modes_fd = options.input_fd;
      s->raw_.emplace(std::move(*raw));
      restore_state.have_modes.store(true);
    }
    if (options.silence_std_streams) {
      int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
      if (null_fd >= 0 && out >= 0 && err >= 0) {
        s->saved_out_ = out;
        s->saved_err_ = err;
        restore_state.saved_stdout.store(out);
        restore_state.saved_stderr.store(err);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      } else {
        for (int fd : {out, err}) {
          if (fd >= 0) ::close(fd);
        }
      }
      if (null_fd >= 0) ::close(null_fd);
    }
    restore_state.alt_screen.store(options.alt_screen);
    restore_state.tty_fd.store(s->tty_);
    if (options.alt_screen) writeAll(s->tty_, kEnterScreen);
    return s;
  }

  ~Session() {
    restore_state.signal_pipe.store(-1);
    restoreTerminalNow();
    if (raw_) raw_->restore();
    for (int fd : {saved_out_, saved_err_, tty_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] int tty() const { return tty_; }

 private:
  Session() = default;
  int tty_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::optional<RawModeGuard> raw_;
};

class Loop {
 public:
  Loop(Model& model, const ProgramOptions& options, int tty)
      : model_(model),
        options_(options),
        tty_(tty),
        ctx_(base::Context::withCancel(base::Context::background())),
        renderer_(options.colour) {}
  ~Loop() {
    ctx_.cancel();
    queue_->close();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  base::Status run(int signal_fd) {
    TerminalSize size = currentSize();
    renderer_.resize(size.width, size.height);
    queue_->tryPush(WindowSizeMsg{size.width, size.height});
    auto subscription = subscribeWindowChanges([queue = queue_, this] {
      TerminalSize now = currentSize();
      queue->tryPush(WindowSizeMsg{now.width, now.height});
    });
    InputReader input(options_.input_fd, options_.escape_wait, queue_, signal_fd);
    if (auto st = guarded("init", [&] { start(model_.init()); }); !st) return st;
    for (;;) {
      bool timers_only = true;
      std::optional<Msg> msg = next(timers_only);
      if (!msg) return base::fail("message queue closed");
      started_work_ = false;
      // Of timers alone that started work (a refresh's tick and its read)
      // the frame waits a moment for the work's message, which most often
      // follows within it: the two make one frame. Any message ends the
      // wait; timers that started nothing (a spinner's) draw at once.
      for (bool waited = false;; waited = true) {
        do {
          std::optional<base::Status> end = handle(*msg);
          if (end) return *end;
          msg = dueTimer();
          if (!msg && (msg = queue_->tryPop())) timers_only = false;
        } while (msg);
        if (!timers_only || !started_work_ || waited) break;
        auto until = std::chrono::steady_clock::now() + kTimerFrameWait;
        if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
        msg = queue_->popUntil(until);
        if (!msg) break;
        timers_only = false;
      }
      std::string frame;
      if (auto st = guarded("view", [&] { frame = renderer_.frame(model_.view()); }); !st)
        return st;
      if (!frame.empty()) writeAll(tty_, frame);
    }
  }

 private:
  TerminalSize currentSize() const {
    auto size = terminalSize(tty_);
    if (!size || size->width <= 0 || size->height <= 0)
      return {options_.fallback_width, options_.fallback_height};
    return *size;
  }

  // A command's functions go to the threads; its timers stay here.
  void start(const Cmd& cmd) {
    commands_.start(cmd);
    if (!cmd.functions().empty()) started_work_ = true;
    const auto now = std::chrono::steady_clock::now();
    for (const Cmd::Timer& t : cmd.timers()) {
      if (!t.key.empty())
        std::erase_if(timers_, [&](const auto& armed) { return armed.second.key == t.key; });
      timers_.emplace(now + t.delay, t);
    }
  }

  // The message of the earliest timer when it is due.
  std::optional<Msg> dueTimer() {
    if (timers_.empty()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    auto first = timers_.begin();
    if (first->first > now) return std::nullopt;
    Msg msg = first->second.msg ? std::move(first->second.msg) : Msg(TickMsg{now});
    timers_.erase(first);
    return msg;
  }

  // The next message: a due timer's, else the queue's, waiting no longer
  // than until the earliest timer is due; `timers_only` turns false for
  // the queue's.
  std::optional<Msg> next(bool& timers_only) {
    for (;;) {
      if (std::optional<Msg> due = dueTimer()) return due;
      std::optional<Msg> msg =
          timers_.empty() ? queue_->pop() : queue_->popUntil(timers_.begin()->first);
      if (msg) timers_only = false;
      if (msg || queue_->closed()) return msg;
    }
  }

  template <class F>
  static base::Status guarded(std::string_view what, F&& f) {
    try {
      f();
      return {};
    } catch (const std::exception& e) {
      return base::fail(std::string(what) + ": " + e.what());
    } catch (...) {
      return base::fail(std::string(what) + ": unknown exception");
    }
  }

  // The end of the program, if this message brings it.
  std::optional<base::Status> handle(const Msg& msg) {
    if (msg.is<QuitMsg>()) return base::Status{};
    if (msg.is<InputClosedMsg>()) return base::Status(base::fail("input closed"));
    if (const auto* s = msg.as<SignalMsg>()) {
      const base::Error& e = s->signo == SIGHUP    ? ErrHangUp
                             : s->signo == SIGINT  ? ErrInterrupted
                             : s->signo == SIGQUIT ? ErrQuit
                                                   : ErrTerminated;
      return base::Status(base::fail(e));
    }
    if (const auto* f = msg.as<CommandFailedMsg>())
      return base::Status(base::fail("command: " + f->what));
    if (const auto* w = msg.as<WindowSizeMsg>()) {
      if (w->width != renderer_.width() || w->height != renderer_.height())
        renderer_.resize(w->width, w->height);
    }
    base::Status st = guarded("update", [&] { start(model_.update(msg)); });
    if (!st) return st;
    return std::nullopt;
  }

  Model& model_;
  const ProgramOptions& options_;
  const int tty_;
  base::Context ctx_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>(std::numeric_limits<std::size_t>::max());
  CommandThreads commands_{queue_, ctx_};
  // Armed timers by when they are due; equal times keep their order.
  std::multimap<std::chrono::steady_clock::time_point, Cmd::Timer> timers_;
  bool started_work_ = false;  // by the messages of the frame being made
  Renderer renderer_;
};

}  // namespace

Cmd batch(std::vector<Cmd> cmds) {
  Cmd out;
  for (Cmd& c : cmds) {
    for (const Cmd::Fn& fn : c.functions()) out.fns_.push_back(fn);
    for (const Cmd::Timer& t : c.timers()) out.timers_.push_back(t);
  }
  return out;
}

Cmd tick(std::chrono::steady_clock::duration delay, Msg msg) {
  Cmd out;
  out.timers_.push_back({delay, std::move(msg), {}});
  return out;
}

Cmd tick(std::string key, std::chrono::steady_clock::duration delay, Msg msg) {
  Cmd out;
  out.timers_.push_back({delay, std::move(msg), std::move(key)});
  return out;
}

Cmd quit() {
  return Cmd([](const base::Context&) -> Msg { return QuitMsg{}; });
}

base::Status runProgram(Model& model, const ProgramOptions& options) {
  if (program_running.exchange(true)) return base::fail("a terminal program is already running");
  struct Running {
    ~Running() { program_running.store(false); }
  } running;
  Pipe signals;
  if (!signals.ok()) return base::fail(base::sysError("pipe", errno));
  restore_state.signal_pipe.store(signals.writeEnd());
  SignalHandlers handlers;
  auto session = Session::open(options);
  if (!session) {
    restore_state.signal_pipe.store(-1);
    restoreTerminalNow();
    return base::fail(session.error());
  }
  Loop loop(model, options, (*session)->tty());
  return loop.run(signals.readEnd());
}

}  // namespace tarvik::tui

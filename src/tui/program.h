// The program loop of a full-screen terminal application: a model answers
// init, update with a message, and view; commands run on threads of their
// own (a thread whose command ended takes the next) and each yields at most
// one message back to update. update and view always run on the loop's
// thread, one message at a time; a frame is drawn once the queued messages
// are handled.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/key.h"

namespace tarvik::tui {

// A message of any type: KeyMsg, WindowSizeMsg, TickMsg and the model's own
// result types. Cheap to copy (shared, immutable); an empty Msg is none.
class Msg {
 public:
  Msg() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Msg>)
      Msg(T value)  // NOLINT: implicit, so commands can `return SomeResult{...};`
      : type_(&typeid(std::decay_t<T>)),
        value_(std::make_shared<const std::decay_t<T>>(std::move(value))) {}

  template <class T>
  [[nodiscard]] const T* as() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  [[nodiscard]] bool is() const {
    return as<T>() != nullptr;
  }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  const std::type_info* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

struct KeyMsg {
  Key key;
};
// The terminal's size: sent before anything else and after every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
// What tick() yields, unless it was given its own message.
struct TickMsg {
  std::chrono::steady_clock::time_point at;
};
// Ends the loop as soon as the loop takes it from the queue (what quit()
// yields); update never sees it.
struct QuitMsg {};

// Work for the loop to start: each function runs on a thread of its own
// while it runs (none waits for another) and its message (if not empty)
// goes to update. The context is cancelled
// when the program ends; the loop never waits for a running command, so a
// command must own (by value or shared_ptr) everything it uses. A timer
// (tick) takes no thread: the loop itself hands its message to update when
// it is due, and forgets it when the program ends. An empty Cmd is none.
class Cmd {
 public:
  using Fn = std::function<Msg(const base::Context&)>;
  struct Timer {
    std::chrono::steady_clock::duration delay{};
    Msg msg;          // TickMsg{when it fired} when empty
    std::string key;  // arming a timer drops a pending one of its key
  };
  Cmd() = default;
  Cmd(Fn fn) {  // NOLINT: implicit, so update can `return someFunction;`
    if (fn) fns_.push_back(std::move(fn));
  }
  [[nodiscard]] bool empty() const { return fns_.empty() && timers_.empty(); }
  [[nodiscard]] const std::vector<Fn>& functions() const { return fns_; }
  [[nodiscard]] const std::vector<Timer>& timers() const { return timers_; }

 private:
  friend Cmd batch(std::vector<Cmd> cmds);
  friend Cmd tick(std::chrono::steady_clock::duration delay, Msg msg);
  friend Cmd tick(std::string key, std::chrono::steady_clock::duration delay, Msg msg);
  std::vector<Fn> fns_;
  std::vector<Timer> timers_;
};

// All the commands at once (each on its own thread); empty ones are skipped,
// so a batch of none is none.
[[nodiscard]] Cmd batch(std::vector<Cmd> cmds);
// After `delay` yields `msg` (TickMsg{now} when empty); dropped with the
// program.
[[nodiscard]] Cmd tick(std::chrono::steady_clock::duration delay, Msg msg = {});
// tick, in place of the pending timer of `key` if there is one: of the
// timers of one key only the last armed ever fires.
[[nodiscard]] Cmd tick(std::string key, std::chrono::steady_clock::duration delay, Msg msg);
// Ends the program.
[[nodiscard]] Cmd quit();

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd init() = 0;
  virtual Cmd update(const Msg& msg) = 0;
  // The frame: lines separated by "\n". The loop makes it exactly the
  // window's width and height (long lines and extra lines cut, short ones
  // padded).
  virtual std::string view() = 0;
};

struct ProgramOptions {
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  // Alternate screen, hidden cursor and bracketed paste while running.
  bool alt_screen = true;
  // While running, descriptors 1 and 2 point at /dev/null so that a stray
  // message cannot tear a frame; frames go to a private copy of output_fd.
  bool silence_std_streams = true;
  // Colour in the frames; without it they carry no SGR colour
  // (Renderer::fitLine).
  bool colour = true;
  // How long a lone ESC (or a partial sequence) waits for the rest.
  std::chrono::milliseconds escape_wait{50};
  // The size reported when the output is no terminal.
  int fallback_width = 80;
  int fallback_height = 24;
};

inline const base::Error ErrTerminated = base::Error::sentinel("terminated");
inline const base::Error ErrHangUp = base::Error::sentinel("hang-up");
inline const base::Error ErrInterrupted = base::Error::sentinel("interrupted");
inline const base::Error ErrQuit = base::Error::sentinel("quit");

// Runs the model until it quits. The terminal is restored on every way
// out: quit, SIGTERM (ErrTerminated), SIGHUP (ErrHangUp), SIGINT
// (ErrInterrupted), SIGQUIT (ErrQuit), end of input ("input closed"), an exception out of
// update, view or a command ("update: <what>" and the like), and a fatal
// signal (restored from the handler, then the signal is re-raised). A
// signal the process ignores when the program starts stays ignored. Raw
// mode is skipped when the input is no terminal. One program at a time per
// process.
[[nodiscard]] base::Status runProgram(Model& model, const ProgramOptions& options = {});

}  // namespace tarvik::tui

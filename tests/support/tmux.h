// A full-screen program in a real terminal: a tmux server of its own (own
// socket, no configuration file) running one command in a pane of a fixed
// size, killed with the object. The command runs inside `sh -c` that notes
// the terminal modes (`stty -g`) before and after it and its exit code, and
// keeps the pane open afterwards so the terminal can be examined.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvik::testing {

bool haveTmux();

class TmuxSession {
 public:
  // `argv` runs with `env` set on top of tmux's environment.
  TmuxSession(int width, int height, const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {});
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  ProcessResult tmux(std::vector<std::string> args);
  // capture-pane -p -N: every line as wide as the pane.
  std::string screen();
  // A tmux format of the pane ("#{alternate_on}").
  std::string display(const std::string& format);
  // send-keys with tmux key names ("Tab", "C-c", "q").
  void keys(const std::vector<std::string>& names);
  void resize(int width, int height);
  // Waits up to `limit` for the screen to satisfy `ok`.
  bool waitScreen(const std::function<bool(const std::string&)>& ok,
                  std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool waitText(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The command's exit code once it ended ("timeout" after 10 s).
  std::string waitExit();
  // The program's pid (the shell's child), 0 when not known.
  int programPid();
  // The program's peak resident set (VmHWM) while it runs, in KiB; 0 when
  // not known.
  long programPeakResidentKiB();
  std::string modesBefore();
  std::string modesAfter();

 private:
  TempDir dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace tarvik::testing

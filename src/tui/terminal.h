// Terminal control: the is-a-terminal test, the window size and raw mode
// restored by a guard on every path out.
#pragma once

#include <termios.h>

#include <optional>

#include "base/error.h"

namespace tarvik::tui {

struct TerminalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

[[nodiscard]] bool isTerminal(int fd);
// The terminal's size, or nothing when the descriptor is no terminal or the
// size is unknown.
[[nodiscard]] std::optional<TerminalSize> terminalSize(int fd);

// Puts a terminal into raw mode for its lifetime and restores the saved
// modes when it ends, whichever way the scope is left.
class RawModeGuard {
 public:
  [[nodiscard]] static base::Result<RawModeGuard> enter(int fd);
  RawModeGuard(RawModeGuard&& other) noexcept;
  RawModeGuard& operator=(RawModeGuard&&) = delete;
  RawModeGuard(const RawModeGuard&) = delete;
  ~RawModeGuard();
  void restore();
  // The modes in force before raw mode.
  [[nodiscard]] const termios& saved() const { return saved_; }

 private:
  RawModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

}  // namespace tarvik::tui

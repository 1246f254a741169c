// What update asks the program loop to run: a list of named commands, so a
// test can see which commands a message produced (and run one of them)
// without a terminal, and the loop gets them as one batch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/program.h"

namespace tarvik::monitor {

class Cmds {
 public:
  Cmds() = default;
  Cmds(std::string name, tui::Cmd cmd) { add(std::move(name), std::move(cmd)); }

  // Empty commands are skipped.
  void add(std::string name, tui::Cmd cmd);
  void add(Cmds other);

  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  // The first command of that name; an empty Cmd when there is none.
  [[nodiscard]] tui::Cmd get(std::string_view name) const;
  // All of them at once.
  [[nodiscard]] tui::Cmd batch() const;

 private:
  std::vector<std::pair<std::string, tui::Cmd>> items_;
};

}  // namespace tarvik::monitor

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvik::monitor {

// Counts the commands that use the entry's Service and are still alive (made
// and not yet run and dropped by the loop). The loop never waits for them at
// quit, but the Service belongs to the entry's caller: the entry waits here
// before it returns, after the loop has cancelled their contexts.
// Made with std::make_shared: a token keeps its tracker alive.
class CommandTracker : public std::enable_shared_from_this<CommandTracker> {
 public:
  // A token held by a command for as long as it lives.
  [[nodiscard]] std::shared_ptr<void> enter();
  // Whether all tokens were gone within the limit.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int live_ = 0;  // guarded by mu_
};

}  // namespace tarvik::monitor

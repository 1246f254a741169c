// The window-size watcher of the pass-through SSH shell: every window change
// reads the terminal's size and offers it to the shell's resize queue
// without waiting (a size is dropped while that queue is full).
#pragma once

#include <memory>

#include "base/channel.h"
#include "cluster/interactive_shell.h"
#include "tui/winch.h"

namespace tarvik::cli {

using ResizeQueue = base::Channel<cluster::InteractiveShellSize>;

// A subscription to the process's window-change notices (tui/winch.h).
// Ending it stops the delivery: once it is gone no size is offered any more.
class WinchWatcher {
 public:
  WinchWatcher(int tty, std::shared_ptr<ResizeQueue> resizes);

 private:
  tui::WindowChangeSubscription subscription_;
};

// Starts delivering window changes of the terminal `fd` to `resizes`.
[[nodiscard]] std::unique_ptr<WinchWatcher> installWinchHandler(
    int fd, std::shared_ptr<ResizeQueue> resizes);

// Stops the delivery, then closes the resize queue. Either argument may be
// null.
void closeWinchHandler(std::unique_ptr<WinchWatcher> watcher, std::shared_ptr<ResizeQueue> resizes);

}  // namespace tarvik::cli

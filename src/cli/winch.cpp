#include "cli/winch.h"

#include "cli/terminal.h"

namespace tarvik::cli {

WinchWatcher::WinchWatcher(int tty, std::shared_ptr<ResizeQueue> resizes)
    : subscription_(tui::subscribeWindowChanges([tty, resizes = std::move(resizes)] {
        // Each notice reads the size current at that moment.
        if (auto size = terminalSize(tty); size && size->width > 0 && size->height > 0) {
          resizes->tryPush({size->width, size->height});
        }
      })) {}

std::unique_ptr<WinchWatcher> installWinchHandler(int fd, std::shared_ptr<ResizeQueue> resizes) {
  return std::make_unique<WinchWatcher>(fd, std::move(resizes));
}

void closeWinchHandler(std::unique_ptr<WinchWatcher> watcher,
                       std::shared_ptr<ResizeQueue> resizes) {
  watcher.reset();  // no size is offered after this
  if (resizes) resizes->close();
}

}  // namespace tarvik::cli

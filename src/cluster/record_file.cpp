#include "cluster/record_file.h"

#include <fmt/format.h>

namespace tarvik::cluster {

base::Status withRecordFileLock(const std::string& path, std::string_view what,
                                const std::function<base::Status()>& change,
                                std::chrono::milliseconds wait) {
  if (auto st = base::fs::mkdirAll(base::path::dir(path), 0700); !st) return st;
  auto lock = base::FileLock::acquire(path + ".lock", wait);
  if (!lock) {
    if (base::is(lock.error(), base::ErrLockBusy)) {
      return base::fail(fmt::format("{} is busy: {}", what, path));
    }
    return base::fail(lock.error());
  }
  return change();
}

}  // namespace tarvik::cluster

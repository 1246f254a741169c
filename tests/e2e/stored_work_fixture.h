// What the chat and stored-work tests share: making the stored tasks due,
// and the chat's reply to a line it refuses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "cluster/scheduler.h"
#include "cluster/service.h"

namespace tarvik::testing {

// Makes every task of `store` due at once, under the task file's lock.
inline void makeTasksDue(const cluster::Store& store, const std::string& tasks_file) {
  auto lock = base::FileLock::acquire(tasks_file + ".lock", std::chrono::seconds(10));
  ASSERT_TRUE(lock);
  auto tasks = cluster::Service(store).SchedulerList();
  ASSERT_TRUE(tasks);
  for (auto& t : *tasks) t.next_run_at = {};
  ASSERT_TRUE(
      base::fs::replaceFile(tasks_file, base::json::encode(*tasks, {.indent = "  "}).value()));
}

// The chat's reply to `line`, refused with exit 2 as running `what`.
inline std::string chatRefusedReply(const std::string& line, const std::string& what) {
  return "🔴 <b>" + line + "</b>  <i>exit 2</i>\n<pre>running `" + what +
         "` from bot channel is blocked</pre>";
}

}  // namespace tarvik::testing

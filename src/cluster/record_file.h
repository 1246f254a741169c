// Small JSON files of the data directory that hold one array of records
// (`scheduler/tasks.json`, `runbooks/custom.json`): read whole, replaced
// whole through a temporary file and a rename, and changed under a lock
// file of their own so that two processes changing the same file at once
// never lose each other's change. They hold commands, so each is judged
// by the data directory's trust rule as a secret is.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/text.h"
#include "base/trust.h"

namespace tarvik::cluster {

inline constexpr base::trust::FileRule kTaskFileRule{"task file", base::trust::Holds::Secret};
inline constexpr base::trust::FileRule kRunbookFileRule{"runbook file",
                                                        base::trust::Holds::Secret};

// The data directory of a record file: it lies one directory below it.
[[nodiscard]] inline std::string recordDataDir(const std::string& path) {
  return base::path::dir(base::path::dir(path));
}

// The records of the file; a missing file or one holding only white space
// gives none. Read and decode errors come back as the file system and the
// decoder word them (the decoder never quotes the file's text).
template <class T>
[[nodiscard]] base::Result<std::vector<T>> loadRecordArray(const std::string& path,
                                                         const base::trust::FileRule& rule) {
  bool opened = false;
  auto content = base::trust::readFile(recordDataDir(path), path, rule, &opened);
  if (!content) {
    if (!opened && base::is(content.error(), base::ErrNotExist)) return std::vector<T>{};
    return base::fail(content.error());
  }
  if (base::trimSpace(*content).empty()) return std::vector<T>{};
  simdjson::dom::parser parser;
  auto root = base::json::parse(parser, *content);
  if (!root) return base::fail(root.error());
  std::vector<T> records;
  if (auto st = base::json::readJson(*root, records, ""); !st) return base::fail(st.error());
  return records;
}

// Writes the records in the given order, indented by two spaces and ended
// by a line feed; the directory is created (0700) when missing. A failed
// write leaves the previous file in place.
template <class T>
[[nodiscard]] base::Status saveRecordArray(const std::string& path, const std::vector<T>& records,
                                           const base::trust::FileRule& rule) {
  auto text = base::json::encode(records, base::JsonStyle{.indent = "  "});
  if (!text) return base::fail(text.error());
  text->push_back('\n');
  return base::trust::replaceFile(recordDataDir(path), path, *text, rule);
}

// Holds "<path>.lock" (created beside the file, directory made 0700) while
// `change` runs; `change` loads, changes and saves the file itself. The
// lock is awaited for `wait`, then "<what> is busy: <path>".
[[nodiscard]] base::Status withRecordFileLock(
    const std::string& path, const base::trust::FileRule& rule,
    const std::function<base::Status()>& change,
    std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tarvik::cluster

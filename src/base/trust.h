// The one trust rule for the data directory and every file the tool keeps
// in it, as OpenSSH's StrictModes judges ~/.ssh and its keys:
//  - a directory (the data directory and each one below it on the way to a
//    file) is the operator's or root's and writable by nobody else; a
//    sticky bit does not help, as whoever may add names there may add
//    ours first. A symbolic link at a directory's place is followed only
//    when the operator or root owns it, and then its target is judged.
//  - a file is opened without following a link, without waiting (a FIFO
//    never hangs), close-on-exec, and judged on the opened descriptor: a
//    regular file, the operator's, written by nobody else and, when it
//    holds secrets or commands, read by nobody else.
// Every refusal names the file and a way out the operator can take: a
// chmod, removing or moving the thing aside, or choosing another path;
// never taking over what another account made. Refusals carry
// ErrUntrusted.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_lock.h"

namespace tarvik::base::trust {

inline const Error ErrUntrusted = Error::sentinel("file is not the operator's own");

// What a file holds decides who else may read it.
enum class Holds {
  State,   // others may read it, never write it (pid, offset, logs, history)
  Secret,  // secrets or commands: others may neither read nor write it
};

struct FileRule {
  std::string_view what;  // as a refusal names it: "task file"
  Holds holds = Holds::State;
};

// How a refusal of the data directory itself says where else to go.
inline constexpr std::string_view kChooseDataDir = "--config or TARVIK_CONFIG";

// Judges the directory `dir` of the `what` file. `top` is the data
// directory itself: its refusals point at `elsewhere`; one below it is
// moved aside. A directory that does not exist is no refusal.
[[nodiscard]] Status checkDir(const std::string& dir, std::string_view what, bool top,
                              std::string_view elsewhere = kChooseDataDir);
// checkDir of `data_dir` and of each directory between it and `file`.
[[nodiscard]] Status checkDirs(const std::string& data_dir, const std::string& file,
                               std::string_view what, std::string_view elsewhere = kChooseDataDir);
// Creates what is missing of `data_dir` (with its parents) and of the
// directories between it and `file` (0700), then checkDirs.
[[nodiscard]] Status makeDirs(const std::string& data_dir, const std::string& file,
                              std::string_view what, std::string_view elsewhere = kChooseDataDir);

// Whether the file `path` of stat `st` keeps `rule`:
// "refusing <what> <path>: it is a FIFO, not a regular file; remove it
// with: rm '<path>'", "... it is owned by <user>, not by <us>; remove it
// with: rm '<path>'", "... group or others may read or write it (mode
// 0644); make it private with: chmod 600 '<path>'" ("write" for state).
[[nodiscard]] Status checkFile(const struct stat& st, const std::string& path,
                               const FileRule& rule);

// checkDirs, then `file` opened with `flags` (O_CREAT takes `mode`) plus
// O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, judged by checkFile on
// the descriptor; O_NONBLOCK is cleared once it is admitted. A link, a
// FIFO nobody reads or a device in its place is refused by checkFile's
// words. The descriptor is the caller's. `opened` tells an open error
// (ErrNotExist for a missing file) from a later one.
[[nodiscard]] Result<int> openFile(const std::string& data_dir, const std::string& file, int flags,
                                   mode_t mode, const FileRule& rule, bool* opened = nullptr);
// openFile for reading, closed again: for a reader that then opens `file`
// by its name, which in directories that kept the rule nobody else can
// change in between. A missing file fails with ErrNotExist.
[[nodiscard]] Status checkPath(const std::string& data_dir, const std::string& file,
                               const FileRule& rule);
// The whole file through openFile; errors of the read are fs::readFile's.
[[nodiscard]] Result<std::string> readFile(const std::string& data_dir, const std::string& file,
                                           const FileRule& rule, bool* opened = nullptr);
// makeDirs, then fs::replaceFile (0600): the new file is ours whatever was
// there, and a link in its place is replaced, not followed.
[[nodiscard]] Status replaceFile(const std::string& data_dir, const std::string& file,
                                 std::string_view data, const FileRule& rule);
// makeDirs, then one line (a line feed added when missing) appended in one
// write to `file` (created 0600) opened through openFile.
[[nodiscard]] Status appendLine(const std::string& data_dir, const std::string& file,
                                std::string_view line, const FileRule& rule,
                                bool* opened = nullptr);
// The lock file `file` opened through openFile (created 0600, its
// directory not) and locked as FileLock::acquire does.
[[nodiscard]] Result<FileLock> lockFile(const std::string& data_dir, const std::string& file,
                                        const FileRule& rule, std::chrono::milliseconds wait);

}  // namespace tarvik::base::trust

// Local files the way the system keeps them: directories 0700, files 0600,
// whole files replaced through a unique temporary file and a rename, appends
// of one whole line per write. Errors read like "open /x: permission denied"
// and carry ErrNotExist/ErrExist/ErrPermission where they mean that.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvik::base::fs {

// What kind of file `st` is, as an error names it: "a FIFO", "a regular
// file", "a character device".
[[nodiscard]] std::string_view fileKind(const struct stat& st);

// Creates `dir` and missing parents with `mode`; existing directories keep
// theirs. Fails with "mkdir <path>: <reason>".
[[nodiscard]] Status mkdirAll(const std::string& dir, mode_t mode = 0700);

// The whole file. "open <path>: ..." / "read <path>: ...". `opened`, when
// given, tells whether the file was opened (so a read error can be told from
// an open error).
[[nodiscard]] Result<std::string> readFile(const std::string& file, bool* opened = nullptr);
// readFile of a file that `admit` accepts, judged on the opened file's
// stat (so the file judged is the file read); its error is returned as is.
// The open never waits (O_NONBLOCK until the file is admitted) nor follows
// a link in the file's place (O_NOFOLLOW), and what is
// not a regular file is never read: "read <path>: is a FIFO, not a regular
// file".
[[nodiscard]] Result<std::string> readAdmitted(
    const std::string& file, const std::function<Status(const struct stat&)>& admit,
    bool* opened = nullptr);

// Writes `data` to a new temporary file beside `target` (created with
// O_CREAT|O_EXCL and `mode`, named "<target>.tmp-<random>") and fsyncs it.
// Returns the temporary path; nothing is left behind on failure.
[[nodiscard]] Result<std::string> writeTemp(const std::string& target, std::string_view data,
                                            mode_t mode = 0600);

// Renames `from` over `to`, then fsyncs the directory so the new entry is
// on disk ("sync <dir>: ..." when that fails; the rename stands). On a
// failed rename `from` is removed.
[[nodiscard]] Status renameOver(const std::string& from, const std::string& to);

// Moves `from` to `to` only if `to` does not exist yet: fails with an error
// carrying ErrExist when it does. `from` is gone afterwards either way. The
// directory is fsynced after the move, as by renameOver.
[[nodiscard]] Status renameNoReplace(const std::string& from, const std::string& to);

// writeTemp then renameOver: readers see the old file or the new one whole.
[[nodiscard]] Status replaceFile(const std::string& target, std::string_view data,
                                 mode_t mode = 0600);

// Writes a file the operator named (an --out path) through what the name
// stands for: a device, a FIFO or a socket, reached directly or through
// links, is opened and written in place ("open <path>: ...", "write <path>:
// ..."); symbolic links are followed to the name the path ends at, and the
// file there is replaced, or made, as by replaceFile; so is a regular file
// or a new name. The links themselves stay as they were. A link of the path
// that another user owns (not this user, not root), whether it stands for
// a directory of the path or for its last name, is never followed,
// whatever it ends at: "refusing to follow the symbolic link <link>: it is
// owned by <user>, another user, ...", carrying ErrPermission. The tool's
// own files (registry, key, state) use replaceFile, which replaces a link
// in their place instead of following it.
[[nodiscard]] Status writeNamedFile(const std::string& file, std::string_view data,
                                    mode_t mode = 0600);
// A failure of the replace writeNamedFile makes, named by the file the
// operator gave ("write d: is a directory", "write /proc/version: cannot
// make a new file in /proc: ..."), never by the temporary file beside it;
// the cause's identity kept. An error without an errno is returned as is.
[[nodiscard]] Error namedFileError(const std::string& file, const Error& err);
// The two steps of writeNamedFile, for a caller that words each failure
// itself: where the bytes go (`path`, reached through no link), and whether
// they are written there in place (writeInPlace) or replace a file there
// whole (writeTemp, renameOver). A file written in place is opened by
// resolveNamedFile, once, and judged on that descriptor (not a regular
// file); writeInPlace writes through it, so a name swapped after the walk
// is never written. Move-only; the descriptor is closed with it.
class NamedFile {
 public:
  NamedFile(NamedFile&& other) noexcept;
  NamedFile& operator=(NamedFile&&) = delete;
  ~NamedFile();

  std::string path;
  bool in_place = false;

 private:
  friend Result<NamedFile> resolveNamedFile(const std::string& file);
  friend Status writeInPlace(NamedFile& file, std::string_view data);
  NamedFile(std::string p, int fd);
  int fd_ = -1;
};
[[nodiscard]] Result<NamedFile> resolveNamedFile(const std::string& file);
// Writes `data` whole through the descriptor resolveNamedFile opened for a
// file written in place, and closes it.
[[nodiscard]] Status writeInPlace(NamedFile& file, std::string_view data);

// A log of the tool's opened for appending (O_APPEND, created with `mode`,
// close-on-exec). A log that is a symbolic link is never followed: someone
// who may write the directory could point it at any file of the user's.
// Fails with "open <file>: is a symbolic link" for one. The descriptor is
// the caller's.
[[nodiscard]] Result<int> openLog(const std::string& file, mode_t mode = 0600);

// Appends `line` (a line feed is added when missing) in one write on a log
// opened by openLog. `opened`, when given, tells whether the file was opened
// (so a write error can be told from an open error).
[[nodiscard]] Status appendLine(const std::string& file, std::string_view line, mode_t mode = 0600,
                                bool* opened = nullptr);

// The file's permission bits, or nothing when it cannot be stat'ed.
[[nodiscard]] std::optional<mode_t> permissions(const std::string& file);
[[nodiscard]] bool exists(const std::string& file);
// Removes a file; a missing file is not an error.
[[nodiscard]] Status removeFile(const std::string& file);

// Reads a file line by line in large blocks. Lines end at "\n"; a trailing
// "\r" is kept (callers trim). A last line without a line feed is still
// given. A line longer than `max_line` is skipped up to its line feed and
// reported through `on_too_long`, so one damaged line never hides the rest.
// The buffer starts at one block and grows only as far as a long line needs
// (at most block_size + max_line), so small files stay cheap to scan.
struct LineScanOptions {
  std::size_t max_line = 1 << 20;
  std::size_t block_size = 1 << 20;
};
// `visit` returns false to stop early. Fails only when the file cannot be
// opened or read; `opened`, when given, tells which of the two it was.
[[nodiscard]] Status scanLines(const std::string& file, const LineScanOptions& options,
                               const std::function<bool(std::string_view line)>& visit,
                               const std::function<void()>& on_too_long = {},
                               bool* opened = nullptr);

// The runs of scanLineRuns one at a time, from buffers that take turns: a
// run stays valid and unchanged while the next `buffers - 1` runs are read,
// so a reader can fill one buffer while others are still being worked on.
// `padding` bytes past the end of every run may be read (never written).
class LineRunReader {
 public:
  struct Options {
    LineScanOptions lines;
    std::size_t buffers = 1;
    std::size_t padding = 0;
  };

  // Opens `file` ("open <path>: ...").
  [[nodiscard]] static Result<LineRunReader> open(const std::string& file, const Options& options);

  LineRunReader(LineRunReader&& other) noexcept;
  LineRunReader& operator=(LineRunReader&&) = delete;
  LineRunReader(const LineRunReader&) = delete;
  LineRunReader& operator=(const LineRunReader&) = delete;
  ~LineRunReader();

  // The next run; empty at the end of the file. Fails with "read <path>:
  // ...". `on_too_long` hears of each too-long line cut by the buffer.
  [[nodiscard]] Result<std::string_view> next(const std::function<void()>& on_too_long = {});

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
  };
  LineRunReader(int fd, std::string file, const Options& options);
  // Makes room in the current buffer for `partial` more bytes and then one
  // block after the bytes read, keeping those.
  void reserveBlock(std::size_t partial = 0);

  int fd_;
  std::string file_;
  std::size_t block_, max_line_, padding_;
  std::vector<Buffer> buffers_;
  std::size_t current_ = 0;
  std::size_t filled_ = 0;  // bytes of the current buffer read
  std::size_t tail_ = 0;    // where the bytes not yet given out start
  bool skipping_ = false;   // inside a line that was too long
  bool eof_ = false;
};

// scanLines in runs: `visit` is given whole runs of lines as read, each
// line ending in "\n" but perhaps the file's last. A run may hold lines
// longer than `max_line` (forEachLine skips them); a too-long line cut by
// the buffer never reaches `visit` and is reported here.
[[nodiscard]] Status scanLineRuns(const std::string& file, const LineScanOptions& options,
                                  const std::function<bool(std::string_view run)>& visit,
                                  const std::function<void()>& on_too_long = {},
                                  bool* opened = nullptr);

// Calls `visit` with each line of `run` (without its "\n") that is at most
// `max_line` bytes, `on_too_long` for each longer one; false once `visit`
// returned false.
bool forEachLine(std::string_view run, std::size_t max_line,
                 const std::function<bool(std::string_view line)>& visit,
                 const std::function<void()>& on_too_long = {});

}  // namespace tarvik::base::fs

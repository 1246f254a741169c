/*
 * Gets a JSON template to the user for editing and turns the edited document into a runbook or a
 * scheduled task. createTemplate writes the text to a new temporary file owned by a TempFile.
 * openEditorTemplate runs the editor on that file, reads it back and lets the owner delete it,
 * while writeTemplateFile gives up ownership so the file stays. The two parse functions take a
 * document's text, decode it and then clean up or check its fields.
 */
#include "cli/template_edit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cluster/scheduler.h"

// POSIX leaves this declaration to the program; runOnTerminal passes it on so that the editor sees
// this process's environment.
extern char** environ;

namespace tarvik::cli {

using base::fail;
using base::Result;
using base::trimSpace;

namespace {

std::string tempDir() {
  std::string dir(trimSpace(base::env::get("TMPDIR")));
  return dir.empty() ? std::string("/tmp") : dir;
}

// A file removed when the scope ends, unless kept.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  // Takes the path away from `other`, whose destructor would otherwise delete the file while the
  // new owner still counts on it.
  TempFile(TempFile&& other) noexcept : path_(other.keep()) {}
  TempFile& operator=(TempFile&&) = delete;
  const std::string& path() const { return path_; }
  // An empty path means nothing is owned, so the destructor leaves the file alone; the caller now
  // answers for it.
  std::string keep() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

// Only the first "*" is replaced, and a pattern without one gets the unique part at its end.
// "runbook-*.json" becomes "runbook-XXXXXX.json" with a suffix of 5, the length of ".json", which
// tells mkostemps where the X's end.
Result<TempFile> createTemplate(std::string_view pattern, std::string_view content) {
  const std::size_t star = pattern.find('*');
  std::string name(pattern);
  std::size_t suffix = 0;
  if (star == std::string_view::npos) {
    name += "XXXXXX";
  } else {
    suffix = pattern.size() - star - 1;
    name.replace(star, 1, "XXXXXX");
  }
  std::string path = base::path::join({tempDir(), name});
  // mkostemps writes the chosen name over the X's, so it needs a writable, NUL-terminated copy;
  // the real path is afterwards in `buf`, not in `path`.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix), O_CLOEXEC);
  if (fd < 0) return fail(base::pathError("open", path, errno));
  // Owned from here on, so each failing return below also removes the file.
  TempFile file(buf.data());
  std::string_view data = content.empty() ? std::string_view("{}\n") : content;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(base::pathError("write", file.path(), e));
    }
    // write() may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(base::pathError("close", file.path(), errno));
  return file;
}

// Runs `sh -lc line` on this process's terminal and waits; the error names
// how it ended when it did not succeed.
base::Status runOnTerminal(const std::string& line) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A spawned program inherits the signal mask and any ignored signals. Both are reset, so that
  // Ctrl-C, Ctrl-Z or a window resize reach the editor even if this process blocks or ignores
  // those signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"sh", "-lc", line.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return fail("exec: \"sh\": " + base::errnoText(rc));
  int status = 0;
  // Without WUNTRACED this returns only when the shell has ended, so an editor that is merely
  // suspended is still waited for.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + base::errnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return fail("signal: " + std::string(strsignal(WTERMSIG(status))));
  // A program the shell cannot find also ends up here, as "exit status 127".
  return fail("exit status " + std::to_string(WEXITSTATUS(status)));
}

std::string trim(std::string_view s) { return std::string(trimSpace(s)); }

std::string editorCommand() {
  // A variable that is set but blank counts as unset, and the next one is tried.
  for (const char* name : {"VISUAL", "EDITOR"}) {
    std::string value(trimSpace(base::env::get(name)));
    if (!value.empty()) return value;
  }
  return "vi";
}

}  // namespace

bool isEmbeddedConsoleMode() {
  return base::env::embeddedConsole() ||
         trimSpace(base::env::get("TARVIK_EMBEDDED_CONSOLE")) == "1";
}

std::string shellQuoteArg(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> writeTemplateFile(std::string_view pattern, std::string_view content) {
  auto file = createTemplate(pattern, content);
  if (!file) return fail(file.error());
  // Without keep() the file would be deleted as `file` goes out of scope, and the returned path
  // would name nothing.
  return file->keep();
}

Result<std::string> openEditorTemplate(const base::Context& ctx, std::string_view pattern,
                                       std::string_view content) {
  // The editor takes over the terminal; without one it would hang on, or
  // scribble into, whatever standard input is.
  if (!isTerminal(STDIN_FILENO)) return fail("editor needs a terminal");
  const std::string editor = editorCommand();
  auto file = createTemplate(pattern, content);
  if (!file) return fail(file.error());
  // Both words are quoted, so blanks or shell characters in the editor's value or in the path are
  // not interpreted by the shell.
  auto edited_ok = runOnTerminal(shellQuoteArg(editor) + " " + shellQuoteArg(file->path()));
  // Stopped while the editor ran (which the same signal may have ended):
  // the command ends here, whatever the file now holds.
  if (auto stopped = ctx.err()) return fail(*stopped);
  if (!edited_ok) return fail(base::wrap("open editor " + base::quote(editor), edited_ok.error()));
  // Read again by its path, since many editors save by putting a new file in place of the old one.
  auto edited = base::fs::readFile(file->path());
  if (!edited) return fail(edited.error());
  if (trimSpace(*edited).empty()) return fail("template is empty");
  return std::move(*edited);
}

int saveTemplateForConsole(std::ostream& out, std::ostream& err, std::string_view pattern,
                           std::string_view text, std::string_view family,
                           std::string_view prefix) {
  auto path = writeTemplateFile(pattern, text);
  if (!path) {
    return printFailure(err, prefix, path.error());
  }
  out << "Template saved: " << *path << "\n";
  out << "Edit it in external terminal and run:\n";
  out << "tarvik cluster " << family << " add --from " << shellQuoteArg(*path) << "\n";
  return 0;
}

Result<cluster::Runbook> parseRunbookJSON(std::string_view document) {
  // The parsed elements point into the parser's memory, so it has to outlive `root`.
  simdjson::dom::parser parser;
  auto root = base::json::parse(parser, document);
  if (!root) return fail(root.error());
  cluster::Runbook rb;
  if (auto st = cluster::readJson(*root, rb, ""); !st) return fail(st.error());
  rb.id = std::string(trimSpace(rb.id));
  rb.name = std::string(trimSpace(rb.name));
  rb.description = std::string(trimSpace(rb.description));
  std::vector<cluster::RunbookStep> steps;
  for (auto& s : rb.steps) {
    s.title = std::string(trimSpace(s.title));
    s.command = std::string(trimSpace(s.command));
    s.note = std::string(trimSpace(s.note));
    // Tested after trimming, so a title of blanks alone drops its step, even one with a command;
    // the others keep their order.
    if (!s.title.empty()) steps.push_back(std::move(s));
  }
  rb.steps = std::move(steps);
  return rb;
}

namespace {

// A key present with a value other than null.
bool given(const simdjson::dom::element& object, std::string_view key) {
  // On a document that is not an object, at_key gives an error, which reads as not given.
  auto field = object.at_key(key);
  return field.error() == simdjson::SUCCESS && !field.value_unsafe().is_null();
}

}  // namespace

Result<cluster::ScheduledTask> parseScheduleJSON(std::string_view document) {
  simdjson::dom::parser parser;
  auto root = base::json::parse(parser, document);
  if (!root) return fail(root.error());
  cluster::ScheduledTask t;
  if (auto st = cluster::readJson(*root, t, ""); !st) return fail(st.error());
  t.name = trim(t.name);
  t.cluster = trim(t.cluster);
  t.command = trim(t.command);
  t.mode = base::toLower(trimSpace(t.mode));
  t.every = trim(t.every);
  t.backoff = trim(t.backoff);
  // What the document states is used or refused, as the options are; a
  // retry maximum it leaves out is the options' 3.
  if (given(*root, "jitter_sec") && !kJitterSecRange.holds(t.jitter_sec))
    return fail(
        fmt::format("jitter_sec {}, got {}", base::mustText(kJitterSecRange), t.jitter_sec));
  // Asked of the document and not of `t`, where a missing value could not be told from a stated
  // one: a missing or null retry_max gets the default, while a stated 0 is refused.
  if (!given(*root, "retry_max")) {
    t.retry_max = cluster::kRetryMaxDefault;
  } else if (!cluster::kRetryMaxRange.holds(t.retry_max)) {
    return fail(
        fmt::format("retry_max {}, got {}", base::mustText(cluster::kRetryMaxRange), t.retry_max));
  }
  return t;
}

}  // namespace tarvik::cli

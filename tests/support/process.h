// Runs a program to completion for end-to-end tests: argv, extra
// environment, optional standard input; captures both output streams.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::testing {

struct ProcessResult {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident set, in KiB
};

struct ProcessOptions {
  // Set (or, with nullopt, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::string cwd;
  // Called with the child's pid once it is started (for a test that
  // signals it from another thread while runProcess waits).
  std::function<void(pid_t)> started;
};

// In a forked child: applies the options' environment and directory, then
// execs argv; never returns.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const ProcessOptions& options);

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// argv-style pointers to `words`, ending in a null, for exec and
// posix_spawn (which do not change them).
std::vector<char*> argvOf(const std::vector<std::string>& words);

// The built tarvik executable.
std::string tarvikBinary();

}  // namespace tarvik::testing

// The command-line line splitter and the console's short words. A line
// splits or fails with one of its two messages; the words of a line built
// by quoting each word split back to those words; expanding short words
// never throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_exec.h"
#include "fuzz_check.h"

namespace {

namespace cli = tarvik::cli;

// Each word in single quotes, with backslash before every quote and
// backslash inside, which the splitter reads back literally.
std::string quoted(const cli::Words& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : w) {
      if (c == '\'' || c == '\\') line += '\\';
      line += c;
    }
    line += '\'';
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto words = cli::parseShellArgs(line);
  if (!words) {
    const auto& m = words.error().message();
    FUZZ_CHECK(m == "unterminated escape at end of command" || m == "unterminated quoted string");
    return 0;
  }
  auto again = cli::parseShellArgs(quoted(*words));
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *words);

  (void)cli::normalizeBrannocConsoleArgs(*words);
  (void)cli::hasArg(*words, "--json");
  (void)cli::parseClusterSelectorArg(*words);
  (void)cli::stripANSI(line);
  return 0;
}

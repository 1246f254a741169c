// Secret masking reads a line as the parser does. For any line: the
// parser's split is the one the command line uses (its words, or its two
// errors); and no value the parser would hand to a secret option, in the
// line or in a word of it split again as a stored command is when it runs,
// is left in the masked text. A value is only asked about where the text
// of it occurs nowhere else in the line, so a word that also stands
// elsewhere (or is as short as one byte of the line) cannot fail the check
// for being shown where it is no secret.
#include "base/secret_mask.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_words.h"
#include "cli/command_exec.h"
#include "fuzz_check.h"

namespace {

namespace base = tarvik::base;

constexpr std::string_view kSecretOptions[] = {"password", "current-password", "key-passphrase",
                                               "token",    "sftp-password",    "s3-secret-key"};

// How deep words are split again; the masker goes at least as deep.
constexpr int kDepth = 3;

// Whether the option parser reads `word` as a secret option (one or two
// dashes, the name exact, a value after the first "=" of the name's rest);
// `eq` is where that "=" stands, or npos.
bool secretOption(std::string_view word, std::size_t& eq) {
  eq = std::string_view::npos;
  if (word.size() < 2 || word[0] != '-') return false;
  const std::size_t dashes = word[1] == '-' ? 2 : 1;
  std::string_view name = word.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return false;
  if (auto e = name.find('=', 1); e != std::string_view::npos) {
    eq = dashes + e;
    name = name.substr(0, e);
  }
  for (auto s : kSecretOptions) {
    if (name == s) return true;
  }
  return false;
}

struct Value {
  std::string text;
  // Where it was typed in the line: [begin, end).
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The values of secret options in `text`, whose byte k was typed at
// line offset to_line[k].
void secretValues(std::string_view text, const std::vector<std::size_t>& to_line, int depth,
                  std::vector<Value>& out) {
  const auto words = base::splitLineWords(text).words;
  const auto span = [&](std::size_t begin, std::size_t end) {
    return std::pair{to_line[begin], to_line[end - 1] + 1};
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    std::size_t eq = 0;
    if (secretOption(w.text, eq)) {
      if (eq != std::string_view::npos) {
        if (eq + 1 < w.text.size()) {
          auto [b, e] = span(w.at[eq + 1], w.end);
          out.push_back({w.text.substr(eq + 1), b, e});
        }
      } else if (i + 1 < words.size()) {
        // The option takes the next word, which is then no option itself.
        const auto& v = words[++i];
        auto [b, e] = span(v.begin, v.end);
        out.push_back({v.text, b, e});
      }
      continue;
    }
    if (depth == 0) continue;
    std::vector<std::size_t> inner;
    inner.reserve(w.at.size());
    for (auto k : w.at) inner.push_back(to_line[k]);
    secretValues(w.text, inner, depth - 1, out);
  }
}

// Whether every occurrence of `s` in `line` lies inside [begin, end).
bool onlyWithin(std::string_view line, std::string_view s, std::size_t begin, std::size_t end) {
  for (auto at = line.find(s); at != std::string_view::npos; at = line.find(s, at + 1)) {
    if (at < begin || at + s.size() > end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const base::LineWords split = base::splitLineWords(line);
  auto parsed = tarvik::cli::parseShellArgs(line);
  FUZZ_CHECK(parsed.has_value() == (!split.open_escape && !split.open_quote));
  if (parsed) {
    FUZZ_CHECK(parsed->size() == split.words.size());
    for (std::size_t i = 0; i < parsed->size(); ++i)
      FUZZ_CHECK((*parsed)[i] == split.words[i].text);
  }

  std::vector<std::size_t> identity(line.size());
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  std::vector<Value> values;
  secretValues(line, identity, kDepth, values);

  const std::string masked = base::maskSecrets(line);
  for (const auto& v : values) {
    // The value as the command gets it and as it was typed; the masked
    // text is the line's own bytes and "***", so a text without "*" found
    // there was left in clear where it stands in the line.
    for (std::string_view s : {std::string_view(v.text), line.substr(v.begin, v.end - v.begin)}) {
      if (s.empty() || s.find('*') != std::string_view::npos) continue;
      if (!onlyWithin(line, s, v.begin, v.end)) continue;
      FUZZ_CHECK(masked.find(s) == std::string::npos);
    }
  }
  return 0;
}

#include "monitor/console_secrets.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace tarvik::monitor {

namespace {

constexpr std::array<std::string_view, 5> kSecretOptions = {
    "password", "key-passphrase", "token", "sftp-password", "s3-secret-key"};

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The words of the line as byte ranges of the raw text, split the way the
// command line splits it (quotes group, a backslash escapes); an open quote
// or escape runs to the end.
std::vector<Span> wordSpans(std::string_view line) {
  std::vector<Span> spans;
  bool escape = false, started = false;
  char quote = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t size = 0;
    const char32_t r = base::decodeRune(line.substr(i), size);
    if (escape) {
      escape = false;
    } else if (r == U'\\') {
      escape = true;
    } else if (quote != 0) {
      if (r == static_cast<char32_t>(quote)) quote = 0;
    } else if (r == U'\'' || r == U'"') {
      quote = static_cast<char>(r);
    } else if (base::isSpace(r)) {
      if (started) spans.push_back({begin, i});
      started = false;
      i += size;
      continue;
    }
    if (!started) begin = i;
    started = true;
    i += size;
  }
  if (started) spans.push_back({begin, line.size()});
  return spans;
}

// The option name of a word ("--password=x" gives "password"), lower case;
// empty when the word is no option.
std::string optionName(std::string_view word, std::size_t& eq) {
  eq = std::string_view::npos;
  std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with("-") ? 1 : 0;
  if (dashes == 0) return {};
  std::string_view name = word.substr(dashes);
  if (auto e = name.find('='); e != std::string_view::npos) {
    eq = dashes + e;
    name = name.substr(0, e);
  }
  // Quotes around an option name do not change it for the parser.
  std::string plain;
  for (char c : name) {
    if (c != '"' && c != '\'' && c != '\\') plain += c;
  }
  return base::toLower(plain);
}

bool isSecret(std::string_view name) {
  for (auto s : kSecretOptions) {
    if (name == s) return true;
  }
  return false;
}

// The spans of secret values in the line.
std::vector<Span> secretSpans(std::string_view line) {
  const auto words = wordSpans(line);
  std::vector<Span> secrets;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = line.substr(words[i].begin, words[i].end - words[i].begin);
    // A word quoted as a whole ("--password=x") is the same option.
    std::string_view bare = word;
    if (bare.size() >= 2 && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
    std::size_t eq = 0;
    const std::string name = optionName(bare, eq);
    if (name.empty() || !isSecret(name)) continue;
    if (eq != std::string_view::npos) {
      const std::size_t value = words[i].begin + (word.size() - bare.size()) + eq + 1;
      if (value < words[i].end) secrets.push_back({value, words[i].end});
    } else if (i + 1 < words.size()) {
      secrets.push_back(words[i + 1]);
      ++i;
    }
  }
  return secrets;
}

std::string applyMask(std::string_view line, const std::vector<Span>& secrets,
                      std::size_t from = 0) {
  std::string out;
  std::size_t at = from;
  for (const auto& s : secrets) {
    if (s.end <= from) continue;
    const std::size_t begin = std::max(s.begin, from);
    out.append(line.substr(at, begin - at));
    out += "***";
    at = s.end;
  }
  out.append(line.substr(at));
  return out;
}

}  // namespace

std::string maskConsoleSecrets(std::string_view line) { return applyMask(line, secretSpans(line)); }

std::string maskContinuedSecrets(std::string_view before, std::string_view fragment) {
  if (base::trimSpace(before).empty()) return maskConsoleSecrets(fragment);
  const std::string joined = std::string(before) + " " + std::string(fragment);
  return applyMask(joined, secretSpans(joined), before.size() + 1);
}

}  // namespace tarvik::monitor

#include "base/secret_mask.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/line_words.h"
#include "base/text.h"

namespace tarvik::base {

namespace {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The option name of a word as the command receives it ("--password=x"
// gives "password"), lower case; empty when the word is no option.
std::string optionName(std::string_view word, std::size_t& eq) {
  eq = std::string_view::npos;
  std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with("-") ? 1 : 0;
  if (dashes == 0) return {};
  std::string_view name = word.substr(dashes);
  if (auto e = name.find('='); e != std::string_view::npos) {
    eq = dashes + e;
    name = name.substr(0, e);
  }
  return toLower(name);
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The bytes of the word space (the parser's word boundary) that starts at
// `at`; 0 when none does.
std::size_t spaceAt(std::string_view line, std::size_t at) {
  std::size_t size = 0;
  return isWordSpace(decodeRune(line.substr(at), size)) ? size : 0;
}

// Whether the lower-case ASCII `word` stands at `at`, in any case. It is
// matched byte by byte, so every offset is the line's own (a full case
// mapping may change the length of other text).
bool asciiWordAt(std::string_view line, std::size_t at, std::string_view word) {
  if (line.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = line[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The tokens after "Bearer": inside a quoted word too (an Authorization
// header is one word of the command line), up to a space or a quote.
bool isBearerAt(std::string_view line, std::size_t at) { return asciiWordAt(line, at, "bearer"); }

void bearerSpans(std::string_view line, std::vector<Span>& secrets) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (!isBearerAt(line, at)) continue;
    if (at > 0 && isWordByte(line[at - 1])) continue;
    std::size_t value = at + 6;
    if (value >= line.size() || spaceAt(line, value) == 0) continue;
    while (value < line.size()) {
      const std::size_t space = spaceAt(line, value);
      if (space == 0) break;
      value += space;
    }
    std::size_t end = value;
    while (end < line.size() && line[end] != '"' && line[end] != '\'' && spaceAt(line, end) == 0)
      ++end;
    if (end > value) secrets.push_back({value, end});
  }
}

// Whether the byte after an option's name joins a value to it: anything
// but a byte that continues the name ("--password-file" is another
// option) and a quote or backslash, which the word's own quoting reads. A
// value joined by a character no split takes for a space (U+FEFF, U+200B)
// is masked with the character.
bool joinsValue(std::string_view line, std::size_t at) {
  if (at == line.size()) return true;
  const char c = line[at];
  return !isWordByte(c) && c != '\'' && c != '"' && c != '\\';
}

// The secret option whose name starts at `at` (after its dashes), matched
// byte by byte in ASCII; its length, or 0 when none ends there.
std::size_t secretNameAt(std::string_view line, std::size_t at) {
  for (auto s : kSecretOptionNames) {
    if (asciiWordAt(line, at, s) && joinsValue(line, at + s.size())) return s.size();
  }
  return 0;
}

// The first position at or after a given one where a byte test holds,
// asked for positions that never go back: one pass over the text in all,
// however many values the text holds.
class NextStop {
 public:
  NextStop(std::string_view line, bool (*stop)(std::string_view, std::size_t))
      : line_(line), stop_(stop) {}
  std::size_t from(std::size_t at) {
    if (at > pos_) pos_ = at;
    while (pos_ < line_.size() && !stop_(line_, pos_)) ++pos_;
    return pos_;
  }

 private:
  std::string_view line_;
  bool (*stop_)(std::string_view, std::size_t);
  std::size_t pos_ = 0;
};

bool escaped(std::string_view line, std::size_t at) { return at > 0 && line[at - 1] == '\\'; }
bool valueStop(std::string_view line, std::size_t at) {
  const char c = line[at];
  return (c == '\'' || c == '"' || spaceAt(line, at) > 0) && !escaped(line, at);
}
bool singleQuote(std::string_view line, std::size_t at) { return line[at] == '\'' && !escaped(line, at); }
bool doubleQuote(std::string_view line, std::size_t at) { return line[at] == '"' && !escaped(line, at); }

// Secret options wherever they stand in the text, also where no split of
// ours reads it as words (a shell's script, a program's output). A value
// is a quoted group (to its closing quote, or the end) or the bytes up to
// a word space or a quote, which may close the quote the option stands
// in; a backslash keeps the byte after it in.
void embeddedSpans(std::string_view line, std::vector<Span>& secrets) {
  NextStop plain(line, valueStop), single(line, singleQuote), dbl(line, doubleQuote);
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '-' || (at > 0 && isWordByte(line[at - 1]))) continue;
    const std::size_t name = line.compare(at, 2, "--") == 0 ? at + 2 : at + 1;
    const std::size_t size = secretNameAt(line, name);
    if (size == 0) continue;
    std::size_t value = name + size;
    if (value == line.size()) break;
    if (line[value] == '=') {
      ++value;
    } else {
      while (value < line.size()) {
        const std::size_t space = spaceAt(line, value);
        if (space == 0) break;
        value += space;
      }
    }
    if (value == line.size()) break;
    // The scan goes on inside the value: an option there is masked too.
    std::size_t end = 0;
    if (line[value] == '\'' || line[value] == '"') {
      end = std::min(line.size(), (line[value] == '\'' ? single : dbl).from(value + 1) + 1);
    } else {
      end = plain.from(value);
    }
    if (end > value) secrets.push_back({value, end});
  }
}

// Where the value starts in a word that is a secret option's name with a
// value joined to it by another character than "=" ("--password\uFEFFx");
// 0 when the word is none.
std::size_t joinedValueAt(std::string_view word) {
  const std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with("-") ? 1 : 0;
  if (dashes == 0) return 0;
  const std::size_t size = secretNameAt(word, dashes);
  const std::size_t value = dashes + size;
  if (size == 0 || value == word.size() || word[value] == '=' || spaceAt(word, value) > 0) return 0;
  return value;
}

// How deep words are read again as lines of their own: a task's command
// is a word of the line that added it, a runbook step a word of its
// command, and a shell's "-c" script a word of that.
constexpr int kNestedLines = 8;

// Whether splitting `text` again can give other words than itself.
bool splitsAgain(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'' || text[i] == '"' || text[i] == '\\' || spaceAt(text, i) > 0) return true;
  }
  return false;
}

// The values the parser would hand to secret options, read with its own
// split: in the line's words and, as a stored command is split again when
// it runs, in the words of each word, as ranges of `text`. A value that is
// a word of its own is masked with its quotes, one after "=" to the end of
// its word.
void parsedSpans(std::string_view text, int depth, std::vector<Span>& secrets) {
  const LineWords split = splitLineWords(text);
  const auto& words = split.words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const LineWord& word = words[i];
    std::size_t eq = 0;
    if (isSecretOption(optionName(word.text, eq))) {
      if (eq != std::string_view::npos) {
        if (eq + 1 < word.text.size()) secrets.push_back({word.at[eq + 1], word.end});
      } else if (i + 1 < words.size()) {
        secrets.push_back({words[i + 1].begin, words[i + 1].end});
        ++i;
      }
      continue;
    }
    if (const std::size_t joined = joinedValueAt(word.text); joined > 0) {
      secrets.push_back({word.at[joined], word.end});
      continue;
    }
    if (depth == 0 || !splitsAgain(word.text)) continue;
    std::vector<Span> inner;
    parsedSpans(word.text, depth - 1, inner);
    for (const auto& s : inner) secrets.push_back({word.at[s.begin], word.at[s.end - 1] + 1});
  }
}

// Whether text[begin, end) stands as a whole value: a word of its own
// (bounded by word spaces, quotes or the brackets and punctuation around a
// word) or what follows the "=" of an option or an assignment. Inside a
// longer word it is left alone: masking it there would garble the word
// and tell, by where the stars stand, what the secret is.
bool opensWord(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  if (std::string_view("'\"`=([{,").find(c) != std::string_view::npos) return true;
  // A word space ends just before `at`: try each length a rune may have.
  for (std::size_t n = 1; n <= 4 && n <= at; ++n) {
    if (spaceAt(text, at - n) == n) return true;
  }
  return false;
}
bool closesWord(std::string_view text, std::size_t at) {
  if (at == text.size()) return true;
  if (std::string_view("'\"`)]},;:.!?").find(text[at]) != std::string_view::npos) return true;
  return spaceAt(text, at) > 0;
}
bool standsWhole(std::string_view text, std::size_t begin, std::size_t end) {
  return opensWord(text, begin) && closesWord(text, end);
}

// The spans in order, those that overlap made one.
std::vector<Span> mergedSpans(std::vector<Span> secrets) {
  std::ranges::sort(secrets, {}, &Span::begin);
  std::vector<Span> merged;
  for (const auto& s : secrets) {
    if (!merged.empty() && s.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// The spans of secret values in the line, in order, none overlapping.
std::vector<Span> secretSpans(std::string_view line) {
  std::vector<Span> secrets;
  parsedSpans(line, kNestedLines, secrets);
  embeddedSpans(line, secrets);
  bearerSpans(line, secrets);
  return mergedSpans(std::move(secrets));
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

bool isSecretOption(std::string_view name) {
  return std::ranges::find(kSecretOptionNames, toLower(name)) != kSecretOptionNames.end();
}

std::string maskSecrets(std::string_view line) { return applyMask(line, secretSpans(line)); }

std::string maskKnownSecrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<Span> found;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      if (standsWhole(text, at, at + secret.size())) found.push_back({at, at + secret.size()});
    }
  }
  if (found.empty()) return std::string(text);
  // Overlapping finds (one secret inside another, or a value repeating
  // itself) are masked as one, so no piece of either is left.
  return applyMask(text, mergedSpans(std::move(found)));
}

std::string maskContinuedSecrets(std::string_view before, std::string_view fragment) {
  if (trimSpace(before).empty()) return maskSecrets(fragment);
  const std::string joined = std::string(before) + " " + std::string(fragment);
  return applyMask(joined, secretSpans(joined), before.size() + 1);
}

}  // namespace tarvik::base

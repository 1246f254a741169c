/*
 * Parses command-line options by the rules of Go's flag package and keeps their typed values. A
 * command defines its options first and holds references to the values; parse then walks the words
 * through parseOne, which finds the option, stores the text with assign, checks the bounds set by
 * only and within, and records the name as given. Parsing stops at the first plain word or after
 * "--", and what is left is counted against the word limit. Errors and usage go to the stream
 * given at construction. The number parsers at the top are written out to accept and refuse the
 * same texts as Go.
 */
#include "cli/option_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/quote.h"
#include "base/secret_mask.h"
#include "cli/channel_gate.h"
#include "cli/chat_line.h"

namespace tarvik::cli {
namespace {

// The two reasons Go's flag package gives for a refused number.
enum class NumberError { kNone, kSyntax, kRange };

// These two texts end up in the messages a user reads, after the option and the refused value.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting this bit folds ASCII capitals to small letters. It changes some other bytes too, but
// none of them lands between 'a' and 'z', so comparisons with letters stay right.
char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a
// digit, as in Go literals.
bool underscoresOk(std::string_view s) {
  // "0x_1F" passes because the prefix counts as a digit; "_1", "1__2" and "1_" fail, as each has
  // an underscore without a digit on one side.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Only after 0x do the letters a to f count as digits; elsewhere they are "anything else", as
    // the "e" of an exponent is.
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Go's strconv.ParseUint with base 0 (prefixes 0b, 0o, 0x, a leading 0 for
// octal, underscores allowed). An overflow is reported as soon as it
// happens, before later characters are looked at, as Go does.
NumberError parseUnsigned(std::string_view s, std::uint64_t& out) {
  // `out` is written only on success, so a refused text leaves the caller's number alone.
  if (s.empty()) return NumberError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  // A prefix needs a digit after it: "0x" alone falls through to octal, where "x" is refused. A
  // single "0" leaves nothing to read and gives 0, while "08" fails because 8 is no octal digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with the base no longer fits. In base 10 it is
  // 1844674407370955162; one less still gives 18446744073709551610, and the check after the
  // product catches a last digit above 5.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumberError::kSyntax;
    }
    // Letters run up to 35, so this one test refuses every digit that the base does not have, such
    // as "a" in a decimal number.
    if (d >= base) return NumberError::kSyntax;
    if (n >= cutoff) return NumberError::kRange;
    n *= base;
    // Unsigned addition wraps round, so a sum smaller than n is the sign of an overflow.
    if (n + d < n) return NumberError::kRange;
    n += d;
  }
  // Underscore placement is judged last and on the whole text with its prefix, which the loop no
  // longer sees.
  if (underscores && !underscoresOk(whole)) return NumberError::kSyntax;
  out = n;
  return NumberError::kNone;
}

NumberError parseInteger(std::string_view s, std::int64_t& out) {
  if (s.empty()) return NumberError::kSyntax;
  bool negative = false;
  // One sign is taken here; a second one, as in "+-5", reaches parseUnsigned and is a syntax error
  // there.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (auto err = parseUnsigned(s, magnitude); err != NumberError::kNone) return err;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of 2^63 is the lowest int64 with a minus
  // and out of range without one.
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return NumberError::kRange;
  // Negating while still unsigned avoids the signed overflow that negating the lowest int64 would
  // be.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return NumberError::kNone;
}

// Checks `s` against Go's float literal syntax (as strconv.ParseFloat reads
// it, without the NaN and infinity words) and sets `point` to the position
// of the point relative to the first non-zero digit, exponent included:
// positive for values of at least 0.1 (or 1/16), the sign that tells an
// overflow from an underflow.
bool floatSyntax(std::string_view s, bool& hex, long long& point) {
  // For "12.5e3" the point stands after 2 digits and the exponent moves it to 5, as in 0.125e5.
  // For "0.001" the two zeros after the point take it to -2, as in 0.1e-2.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  hex = i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x';
  if (hex) i += 2;
  bool underscores = false, sawDot = false, sawDigits = false;
  long long digits = 0;
  point = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second point ends the scan early, and the length check at the end then refuses the text.
      if (sawDot) break;
      sawDot = true;
      point = digits;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
      // Leading zeros are not significant digits. Those after the point move it left; those before
      // it are overwritten once the point or the end of the mantissa is reached.
      if (c == '0' && digits == 0) {
        --point;
      } else {
        ++digits;
      }
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (!sawDot) point = digits;
  // One hexadecimal digit is worth four binary places, and the "p" exponent counts in powers of
  // two, so the position is brought to bits before the two are added.
  if (hex) point *= 4;
  const char exponentChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == exponentChar) {
    if (++i >= s.size()) return false;
    int sign = 1;
    if (s[i] == '+' || s[i] == '-') sign = s[i++] == '-' ? -1 : 1;
    if (i >= s.size() || !isDigit(s[i])) return false;
    long long e = 0;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        // The cap keeps a very long exponent from overflowing: "1e9999999" stops growing at 99999,
        // far past the range of a double and still with the right sign.
        underscores = true;
      } else if (e < 10000) {
        e = e * 10 + (s[i] - '0');
      }
    }
    point += sign * e;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a "p" exponent
  }
  // Only the part that was read is judged; text after it is refused by the next line in any case.
  if (underscores && !underscoresOk(s.substr(0, i))) return false;
  return i == s.size();
}

// floatSyntax decides what is allowed and std::from_chars computes the value. The syntax check has
// to come first, because from_chars alone would also take words such as "inf", and it guarantees
// at least one digit, so s[0] exists.
NumberError parseFloat(std::string_view s, double& out) {
  bool hex = false;
  long long point = 0;
  if (!floatSyntax(s, hex, point)) return NumberError::kSyntax;
  const bool negative = s[0] == '-';
  // from_chars takes neither a plus sign, nor a 0x prefix, nor underscores, so all three are
  // removed and the sign is put back at the end.
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (hex) s.remove_prefix(2);
  std::string digits;
  std::copy_if(s.begin(), s.end(), std::back_inserter(digits), [](char c) { return c != '_'; });
  double value = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  // The library gives the same code for too large and too small. "1e400" has its point at 401 and
  // is an error; "1e-400" has it at -399 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Go rounds an underflow to zero silently; only an overflow is an error.
    if (point > 0) return NumberError::kRange;
    value = 0;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return NumberError::kSyntax;
  }
  out = negative ? -value : value;
  return NumberError::kNone;
}

// A real is compared as a real, so 100.5 is past a bound of 100; past
// kNoUpperBound nothing is, however large the real.
bool holds(const decltype(Option::value)& value, std::int64_t min, std::int64_t max) {
  // Both bounds are inclusive. Integers are compared as integers, so large ones lose no precision
  // in a conversion to double.
  if (const auto* v = std::get_if<std::int64_t>(&value)) return *v >= min && *v <= max;
  const double v = std::get<double>(value);
  return v >= static_cast<double>(min) &&
         (max == OptionSet::kNoUpperBound || v <= static_cast<double>(max));
}

// Only these exact spellings count: "yes" and "tRUE" are refused. On failure `out` keeps its
// value.
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) {
    out = true;
  } else if (std::ranges::find(kFalse, s) != std::end(kFalse)) {
    out = false;
  } else {
    return false;
  }
  return true;
}

std::string_view numberErrorText(NumberError err) {
  return err == NumberError::kRange ? kRangeError : kParseError;
}

// Stores `text` into the option the way its Go Value's Set would; on failure
// returns the error text ("parse error", "value out of range").
std::string_view assign(Option& option, std::string_view text) {
  // Numbers, switches and durations are parsed in full before they are stored, so a refused text
  // leaves the old value. The kind must match the alternative held in `value`, or std::get throws.
  switch (option.kind) {
    case OptionKind::kText:
    case OptionKind::kLocalPath:
      std::get<std::string>(option.value) = std::string(text);
      return {};
    case OptionKind::kRepeated:
      // Each use appends, so the values keep the order of the command line; the other kinds
      // overwrite and the last use wins.
      std::get<std::vector<std::string>>(option.value).emplace_back(text);
      return {};
    case OptionKind::kSwitch:
      return parseBool(text, std::get<bool>(option.value)) ? std::string_view{} : kParseError;
    case OptionKind::kInteger: {
      std::int64_t v = 0;
      if (auto err = parseInteger(text, v); err != NumberError::kNone) return numberErrorText(err);
      std::get<std::int64_t>(option.value) = v;
      return {};
    }
    case OptionKind::kFloat: {
      double v = 0;
      if (auto err = parseFloat(text, v); err != NumberError::kNone) return numberErrorText(err);
      std::get<double>(option.value) = v;
      return {};
    }
    case OptionKind::kDuration: {
      auto d = base::parseDuration(text);
      if (!d) return kParseError;
      std::get<base::Duration>(option.value) = *d;
      return {};
    }
  }
  return kParseError;
}

// The value text of a freshly made option of this kind; a default with this
// text is not printed in the usage.
std::string_view zeroText(OptionKind kind) {
  // Has to agree with what valueText gives for an empty value of the kind, because defaultsText
  // compares the two texts.
  switch (kind) {
    case OptionKind::kSwitch:
      return "false";
    case OptionKind::kInteger:
    case OptionKind::kFloat:
      return "0";
    case OptionKind::kDuration:
      return "0s";
    default:
      return "";
  }
}

std::string_view typeName(OptionKind kind) {
  switch (kind) {
    case OptionKind::kText:
    case OptionKind::kLocalPath:
      return "string";
    case OptionKind::kSwitch:
      // A switch takes no value word, so its usage entry shows only the name.
      return "";
    case OptionKind::kInteger:
      return "int";
    case OptionKind::kFloat:
      return "float";
    case OptionKind::kDuration:
      return "duration";
    case OptionKind::kRepeated:
      return "value";
  }
  return "value";
}

// Go's UnquoteUsage: the first back-quoted word names the value and loses
// its quotes; a lone back quote is left alone.
std::pair<std::string, std::string> unquoteUsage(const Option& option) {
  // The help "read `file` first" gives the name "file" and the help "read file first". Only the
  // first pair is handled; without one the name comes from the kind.
  const std::string& help = option.help;
  if (auto open = help.find('`'); open != std::string::npos) {
    if (auto close = help.find('`', open + 1); close != std::string::npos) {
      std::string name = help.substr(open + 1, close - open - 1);
      return {name, help.substr(0, open) + name + help.substr(close + 1)};
    }
  }
  return {std::string(typeName(option.kind)), help};
}

std::string replaceNewlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      // Continuation lines get the indent that defaultsText puts before the first line of help.
      out += "\n    \t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// This text serves twice: define keeps it as the printed default, and parseOne compares it with
// the value an only rule demands. Repeated values are joined by commas.
std::string Option::valueText() const {
  struct Text {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::floatText(v); }
    std::string operator()(base::Duration v) const { return base::formatDuration(v); }
    std::string operator()(const std::vector<std::string>& v) const {
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : ",") + v[i];
      return out;
    }
  };
  return std::visit(Text{}, value);
}

ParseResult ParseResult::success(std::vector<std::string> rest) {
  ParseResult r;
  r.rest_ = std::move(rest);
  return r;
}

// Help is neither success nor an ordinary error, and callers tell it apart to choose their exit
// code.
ParseResult ParseResult::helpRequested() {
  ParseResult r;
  r.outcome_ = Outcome::kHelp;
  r.message_ = ErrHelp.message();
  return r;
}

ParseResult ParseResult::failure(std::string message) {
  ParseResult r;
  r.outcome_ = Outcome::kError;
  r.message_ = std::move(message);
  return r;
}

// Gives back the shared ErrHelp for help, so callers can recognise it as such. Meant for a result
// that did not succeed; otherwise the message is empty.
base::Error ParseResult::error() const {
  return outcome_ == Outcome::kHelp ? ErrHelp : base::Error(message_);
}

// The stream is held by reference and must outlive the set.
OptionSet::OptionSet(std::string name, std::ostream& out, UsageFunction usage)
    : name_(std::move(name)), out_(out), usage_(std::move(usage)) {}

Option& OptionSet::define(std::string_view name, std::string_view help, OptionKind kind,
                          decltype(Option::value) def, bool secret) {
  // The parser strips leading dashes and splits at "=", so a name with either could never be
  // matched. These mistakes lie in the program and not in the user's input, hence the exception.
  if (name.starts_with('-') || name.find('=') != std::string_view::npos || find(name) != nullptr)
    throw std::logic_error("bad or redefined option name: " + std::string(name));
  // A secret name is accepted only through secret(), so no option of that kind goes without the
  // `secret` mark.
  if (!secret && base::isSecretOption(name))
    throw std::logic_error("option holds a secret, define it with secret(): " + std::string(name));
  auto option = std::make_unique<Option>(
      Option{std::string(name), std::string(help), kind, {}, std::move(def)});
  option->secret = secret;
  // Taken before any parsing, so the usage shows the default even after a new value has been
  // stored.
  option->defaultText = option->valueText();
  // Each option has its own allocation, so the references handed to commands stay valid while the
  // vector grows with later definitions.
  options_.push_back(std::move(option));
  return *options_.back();
}

// The returned reference is the live value: it holds the default until parse or set changes it.
// The other defining methods work the same way and differ only in kind.
std::string& OptionSet::text(std::string_view name, std::string def, std::string_view help) {
  return std::get<std::string>(define(name, help, OptionKind::kText, std::move(def)).value);
}

std::string& OptionSet::secret(base::SecretOption secret, std::string def, std::string_view help) {
  // The name comes from the SecretOption value and not from the caller, so commands spell a secret
  // option alike.
  return std::get<std::string>(
      define(base::secretOptionName(secret), help, OptionKind::kText, std::move(def), true).value);
}

std::string& OptionSet::localPath(std::string_view name, std::string def, std::string_view help) {
  // Stored like a text, but its own kind lets parseOne tell optionRefusal that the option names a
  // local file.
  return std::get<std::string>(define(name, help, OptionKind::kLocalPath, std::move(def)).value);
}

bool& OptionSet::toggle(std::string_view name, bool def, std::string_view help) {
  return std::get<bool>(define(name, help, OptionKind::kSwitch, def).value);
}

std::int64_t& OptionSet::integer(std::string_view name, std::int64_t def, std::string_view help) {
  return std::get<std::int64_t>(define(name, help, OptionKind::kInteger, def).value);
}

double& OptionSet::real(std::string_view name, double def, std::string_view help) {
  return std::get<double>(define(name, help, OptionKind::kFloat, def).value);
}

base::Duration& OptionSet::duration(std::string_view name, base::Duration def,
                                    std::string_view help) {
  return std::get<base::Duration>(define(name, help, OptionKind::kDuration, def).value);
}

std::vector<std::string>& OptionSet::repeated(std::string_view name, std::string_view help) {
  return std::get<std::vector<std::string>>(
      define(name, help, OptionKind::kRepeated, std::vector<std::string>{}).value);
}

// Limits an option to one value; `why` ends the error message. The value is written as valueText
// gives it: bound to "true", a switch also accepts "=1", since both read back as "true".
void OptionSet::only(std::string_view name, std::string_view value, std::string_view why) {
  if (find(name) == nullptr) throw std::logic_error("no option to bind: " + std::string(name));
  only_.push_back({std::string(name), std::string(value), std::string(why)});
}

void OptionSet::within(std::string_view name, std::int64_t min, std::int64_t max) {
  const Option* option = find(name);
  // Refusing other kinds here is what lets holds assume that a value which is not an integer is a
  // real.
  if (option == nullptr ||
      (option->kind != OptionKind::kInteger && option->kind != OptionKind::kFloat) || min > max)
    throw std::logic_error("no number option to bound: " + std::string(name));
  within_.push_back({std::string(name), min, max});
}

Option* OptionSet::find(std::string_view name) {
  // A plain search in order of definition; null means that no such option is defined.
  for (auto& option : options_)
    if (option->name == name) return option.get();
  return nullptr;
}

const Option* OptionSet::lookup(std::string_view name) const {
  // The cast only lends find to const callers: find changes nothing, and the result is const
  // again.
  return const_cast<OptionSet*>(this)->find(name);
}

bool OptionSet::was(std::string_view name) const {
  // An option counts as given once its value was accepted, even if it equals the default.
  return std::ranges::find(given_, name) != given_.end();
}

std::vector<const Option*> OptionSet::sorted(bool given_only) const {
  std::vector<const Option*> out;
  for (const auto& option : options_)
    if (!given_only || was(option->name)) out.push_back(option.get());
  // Sorted by name, so usage and visits do not depend on the order of definition.
  std::ranges::sort(out, {}, &Option::name);
  return out;
}

void OptionSet::visit(const std::function<void(const Option&)>& fn) const {
  // Goes over a list made beforehand and covers only the options that were given; visitAll also
  // covers those still at their default.
  for (const Option* option : sorted(true)) fn(*option);
}

void OptionSet::visitAll(const std::function<void(const Option&)>& fn) const {
  for (const Option* option : sorted(false)) fn(*option);
}

void OptionSet::usage() const {
  // A usage function replaces everything below. Next, a command without options prints its bare
  // usage line, and otherwise the name and the option list appear.
  if (usage_) {
    usage_();
    return;
  }
  if (options_.empty() && !usage_line_.empty()) {
    out_ << usage_line_;
    return;
  }
  out_ << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") << defaultsText();
}

std::string OptionSet::defaultsText() const {
  std::string out;
  for (const Option* option : sorted(false)) {
    // "  -v" is 4 characters long, so a one-letter switch fits a tab on the same line. "  -n int"
    // has 8 and puts its help on the next line.
    std::string entry = "  -" + option->name;
    auto [type, help] = unquoteUsage(*option);
    if (!type.empty()) entry += " " + type;
    // A one-letter switch keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceNewlines(help);
    if (option->defaultText != zeroText(option->kind)) {
      entry += " (default ";
      // Texts are quoted so that spaces in a default can be seen; numbers and durations stand
      // bare.
      const bool text = option->kind == OptionKind::kText || option->kind == OptionKind::kLocalPath;
      entry += text ? base::quote(option->defaultText) : option->defaultText;
      entry += ")";
    }
    out += entry + "\n";
  }
  return out;
}

// The one way out for errors that deserve the usage: the message is printed first, then the usage,
// and the same message goes into the result.
ParseResult OptionSet::fail(std::string message) {
  out_ << message << "\n";
  usage();
  return ParseResult::failure(std::move(message));
}

// The message shows one dash however many were typed.
ParseResult OptionSet::refuseUndefined(const std::string& name) {
  std::string message = "flag provided but not defined: -" + name;
  out_ << message << "\n";
  // The two global options are read before the command word only; the
  // chat has neither (it names no file and answers in text), so it hears no
  // advice to give them.
  if (name_ != "tarvik" && (name == "json" || name == "config") && !ChatLineScope::active()) {
    out_ << "--" << name << " is a global option: give it before the command word, as in tarvik --"
         << name << (name == "config" ? " <path> " : " ") << (name_.empty() ? "<command>" : name_)
         << "\n";
  }
  usage();
  return ParseResult::failure(std::move(message));
}

// Stores a value from code by the same rules as a typed one and marks the option as given. It
// prints nothing and does not consult the only and within rules, which parseOne applies.
base::Status OptionSet::set(std::string_view name, std::string_view value) {
  Option* option = find(name);
  if (option == nullptr) return base::fail("no such flag -" + std::string(name));
  if (auto err = assign(*option, value); !err.empty()) return base::fail(std::string(err));
  if (!was(name)) given_.emplace_back(name);
  return {};
}

std::optional<ParseResult> OptionSet::parseOne(const std::vector<std::string>& words,
                                               std::size_t& at, bool& done) {
  // Set first so that every early return stops the loop in parse; only an option that passed all
  // checks clears it again. A returned result ends the parse with that result, while an empty one
  // with `done` set means the options simply ended.
  done = true;
  if (at >= words.size()) return std::nullopt;
  const std::string& word = words[at];
  // A lone "-" is too short to be an option and stays a plain word.
  if (word.size() < 2 || word[0] != '-') return std::nullopt;
  std::size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the options and is consumed
      ++at;
      return std::nullopt;
    }
  }
  std::string name = word.substr(dashes);
  // Catches "---x", "--=x" and "-=x", where no usable name follows the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
  // The word is used up from here on, so `at` points to a possible value.
  ++at;

  std::optional<std::string> value;
  // Splits at the first "=" only, so "--name=a=b" gives the value "a=b". An empty value after "="
  // counts as given.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  Option* option = find(name);
  if (option == nullptr) {
    // Help works without being defined, and a command may define its own "h" or "help", since the
    // lookup comes first.
    if (name == "help" || name == "h") {
      usage();
      return ParseResult::helpRequested();
    }
    return refuseUndefined(name);
  }
  // The chat is a stranger to this machine: it names none of its files,
  // and gives only the options the grant table decided. The line's
  // channel is the chat's when a scope of the chat is open.
  if (auto refusal =
          optionRefusal({}, name_, "--" + name, option->kind == OptionKind::kLocalPath)) {
    // Refused before anything is stored, and without the usage text that other errors add.
    out_ << *refusal << "\n";
    return ParseResult::failure(std::move(*refusal));
  }
  if (option->kind == OptionKind::kSwitch) {
    // A switch never takes the next word: its value has to follow "=". The default "true" always
    // parses, so an error means a value was typed and reading *value is valid.
    if (auto err = assign(*option, value.value_or("true")); !err.empty())
      return fail("invalid boolean value " + base::quote(*value) + " for -" + name + ": " +
                  std::string(err));
  } else {
    // The next word is taken whatever it looks like, so "--tail --json" offers "--json" as the
    // number and fails.
    if (!value && at < words.size()) value = words[at++];
    if (!value) return fail("flag needs an argument: -" + name);
    if (auto err = assign(*option, *value); !err.empty())
      return fail("invalid value " + base::quote(*value) + " for flag -" + name + ": " +
                  std::string(err));
  }
  // The rules look at the stored value, so they run after assign. On a refusal the new value stays
  // in the option, and a caller must not use it after a failed parse.
  for (const auto& [bound, only, why] : only_) {
    if (bound != name || option->valueText() == only) continue;
    const std::string given = value.value_or("true");
    return fail(
        (option->kind == OptionKind::kSwitch ? "invalid boolean value " : "invalid value ") +
        base::quote(given) + (option->kind == OptionKind::kSwitch ? " for -" : " for flag -") +
        name + ": " + why);
  }
  // Several bounds on one option all have to hold, and the first that does not is reported.
  for (const auto& b : within_) {
    if (b.name != name) continue;
    if (holds(option->value, b.min, b.max)) continue;
    return fail("invalid value " + base::quote(value.value_or("")) + " for flag -" + name + ": " +
                base::mustText({b.min, b.max}));
  }
  // Recorded once however often the option appears, and only after every check has passed.
  if (!was(name)) given_.push_back(name);
  done = false;
  return std::nullopt;
}

ParseResult OptionSet::parse(const std::vector<std::string>& words) {
  // Only the leftover words are reset. Values and given names from an earlier parse or set stay.
  rest_.clear();
  std::size_t at = 0;
  for (bool done = false; !done;) {
    if (auto ended = parseOne(words, at, done)) return *ended;
  }
  // `at` is the first word that parseOne did not use, already past a "--".
  rest_.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  if (rest_.size() > max_words_) {
    // With a limit of 1 and the words "a b" left, index 1 is "b", the first word too many. It is
    // copied because the list is cleared next.
    const std::string spare = rest_[max_words_];
    rest_.clear();
    return refuseWord(spare);
  }
  return ParseResult::success(rest_);
}

// Also serves commands that count their words themselves. A defined option that comes after a
// plain word was never parsed and gets the usage line, because calling it undefined would be
// untrue.
ParseResult OptionSet::refuseWord(const std::string& word) {
  // A word the command does not take is refused, never dropped: an option
  // it does not define as such, any other word with the command's usage.
  if (word.size() > 1 && word[0] == '-' && word != "--") {
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    // Drops a value, so "--foo=1" is reported as "-foo".
    name = name.substr(0, name.find('='));
    if (!name.empty() && find(name) == nullptr) {
      if (name == "help" || name == "h") {
        usage();
        return ParseResult::helpRequested();
      }
      return refuseUndefined(name);
    }
  }
  if (usage_line_.empty()) {
    usage();
  } else {
    out_ << usage_line_;
  }
  // Only the usage has been printed; this message is carried in the result alone.
  return ParseResult::failure("unexpected word " + base::quote(word));
}

}  // namespace tarvik::cli

// The option set every command parses its words with. It behaves like Go's
// flag.FlagSet with ContinueOnError, down to the bytes of its messages and
// usage text, because the system's documented messages are Go's:
//
//   OptionSet set("locker logs", err);
//   auto& tail = set.integer("tail", 200, "Number of last log lines");
//   auto r = set.parse(words);
//   if (!r.ok()) return r.help() ? 0 : 2;
//   ... tail, r.args() ...
//
// Words are read left to right: "-name" and "--name" are the same option;
// "name=value" splits at the first "="; a switch takes no next word and is
// set to false only by "=false" (or another of Go's false words); any other
// option takes the next word, whatever it is. Options end at "--" (which is
// consumed), at "-" alone or at the first word not starting with "-" (which
// are not). "-h", "-help" and "--help" ask for help unless an option of that
// name is defined. Given twice, the last value wins; a repeatable option
// keeps every value.
//
// Every word of a line is used or refused: a set takes no plain word after
// its options unless takesWords() says how many it takes, and a word beyond
// that is a usage error (the command's usage line, or the usage). An option
// the set does not define is refused with Go's message; for the two global
// options, --json and --config, a second line says they go before the
// command word. An option whose value the command cannot honour is defined
// with only(): any other value is refused as an invalid value.
//
// An option that names a file of this machine, to read or to write, is
// defined with localPath(): it reads as a text option, and the channel
// gate (channel_gate.h) answers for it as for a command of kind `local`: a
// line of the chat (ChatLineScope) that gives it is refused with the
// chat's refusal, "running `<set name> --<option>` from bot channel is
// blocked", which the set writes alone, without the usage. Every other
// option a line of the chat gives is judged there too (optionRefusal): one
// the grant table neither declares neutral nor gives an entry of its own
// is refused the same way, with "`<set name> --<option>` is not available
// from the chat".
//
// On an error the set writes the message line and then the usage to its
// stream; on help only the usage. The usage is the custom function when one
// was given, else the command's usage line while the set has no options and
// one was set, else "Usage of <name>:" and the option list.
//
// Not thread-safe. The set owns the storage of its options: the references
// the definition functions return stay valid as long as the set lives.
// Defining a name twice, or a name starting with "-" or holding "=", is a
// programming error and throws std::logic_error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/secret_option.h"
#include "base/time.h"
#include "base/value_range.h"

namespace tarvik::cli {

// The identity of a help request; its message is Go's ErrHelp text.
inline const base::Error ErrHelp = base::Error::sentinel("flag: help requested");

enum class OptionKind { kText, kLocalPath, kSwitch, kInteger, kFloat, kDuration, kRepeated };

// One defined option, as visit() and lookup() show it.
struct Option {
  std::string name;
  std::string help;
  OptionKind kind;
  // The default in the text form the usage prints (Go's DefValue).
  std::string defaultText;
  std::variant<std::string, bool, std::int64_t, double, base::Duration, std::vector<std::string>>
      value;

  // The value is a secret (OptionSet::secret): masked wherever a line
  // that gives it is shown.
  bool secret = false;

  // The current value in the same text form as defaultText; a repeatable
  // option's values are joined with ",".
  std::string valueText() const;
};

// What parse() ended with: success with the words left after the options,
// a help request, or an error with its message (already printed, with the
// usage, to the set's stream). Callers map help to their help exit code and
// an error to 2.
class ParseResult {
 public:
  enum class Outcome { kOk, kHelp, kError };

  static ParseResult success(std::vector<std::string> rest);
  static ParseResult helpRequested();
  static ParseResult failure(std::string message);

  Outcome outcome() const { return outcome_; }
  bool ok() const { return outcome_ == Outcome::kOk; }
  bool help() const { return outcome_ == Outcome::kHelp; }
  // The words after the options; empty unless ok().
  const std::vector<std::string>& args() const { return rest_; }
  // "" on success, "flag: help requested" on help, else the error message,
  // e.g. "flag provided but not defined: -x".
  const std::string& message() const { return message_; }
  // The same as an Error: ErrHelp on help, a plain error with message().
  base::Error error() const;

 private:
  Outcome outcome_ = Outcome::kOk;
  std::vector<std::string> rest_;
  std::string message_;
};

class OptionSet {
 public:
  using UsageFunction = std::function<void()>;

  // `name` heads the default usage ("Usage of <name>:"; "Usage:" when
  // empty). `out` receives error lines and the usage; it must outlive the
  // set. `usage`, when given, is called instead of the default usage.
  OptionSet(std::string name, std::ostream& out, UsageFunction usage = {});
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Option definitions; each returns the storage parse() writes into.
  std::string& text(std::string_view name, std::string def, std::string_view help);
  // A text option whose value is a path on this machine; refused in the chat.
  std::string& localPath(std::string_view name, std::string def, std::string_view help);
  // A text option whose value is a secret, named by the one table of
  // secret options (base/secret_option.h) whose values the masker
  // (base::maskSecrets) masks. A plain text option under one of its names
  // is a programming error.
  std::string& secret(base::SecretOption option, std::string def, std::string_view help);
  bool& toggle(std::string_view name, bool def, std::string_view help);
  std::int64_t& integer(std::string_view name, std::int64_t def, std::string_view help);
  // Go's float syntax; NaN and infinities are refused as a parse error.
  double& real(std::string_view name, double def, std::string_view help);
  // Go's duration syntax; any bad text is a parse error.
  base::Duration& duration(std::string_view name, base::Duration def, std::string_view help);
  // Starts empty; each occurrence appends. Its usage type is "value".
  std::vector<std::string>& repeated(std::string_view name, std::string_view help);

  // How many plain words the command takes after its options (default
  // none); kAnyWords leaves them all to the caller.
  static constexpr std::size_t kAnyWords = static_cast<std::size_t>(-1);
  void takesWords(std::size_t max) { max_words_ = max; }
  // Refuses every value of the option but `value`, with `why` as the
  // reason, as in "invalid boolean value \"false\" for -enabled: <why>".
  void only(std::string_view name, std::string_view value, std::string_view why);
  // Refuses a value of the integer or real option outside [min, max]
  // rather than let the command replace it, as in "invalid value \"-3\"
  // for flag -min-running: must be 1 or more" (a max of kNoUpperBound sets
  // none; a real is compared as given, so 100.5 is past 100).
  static constexpr std::int64_t kNoUpperBound = INT64_MAX;
  void within(std::string_view name, std::int64_t min, std::int64_t max = kNoUpperBound);
  // The same with the range declared beside the value it bounds.
  void within(std::string_view name, base::ValueRange range) { within(name, range.min, range.max); }

  // Refuses a word the command does not take, as parse() refuses a word
  // too many: an option it does not define with Go's message (a help word
  // as a help request), any other word with the usage line (or usage).
  ParseResult refuseWord(const std::string& word);

  // Parses `words` (without the command's own name). May be called again;
  // earlier values stay unless given anew.
  [[nodiscard]] ParseResult parse(const std::vector<std::string>& words);

  // Sets an option as if given on the command line, without printing; a
  // local path is not refused here (the caller chose it, not the line).
  // Fails with "no such flag -name" or the value's error text.
  [[nodiscard]] base::Status set(std::string_view name, std::string_view value);

  // Whether the option was given (or set()) since the set was built.
  bool was(std::string_view name) const;
  bool was(base::SecretOption option) const { return was(base::secretOptionName(option)); }
  // The option of that name, or null.
  const Option* lookup(std::string_view name) const;
  // The options given, sorted by name (Go's Visit).
  void visit(const std::function<void(const Option&)>& fn) const;
  // Every option, sorted by name (Go's VisitAll).
  void visitAll(const std::function<void(const Option&)>& fn) const;
  // The words left by the last successful parse().
  const std::vector<std::string>& args() const { return rest_; }

  // The custom usage if given, else the default one, to the stream.
  void usage() const;
  // The command's usage line ("usage: tarvik cluster use <name-or-id>\n"),
  // the default usage while the set has no options to list.
  void setUsageLine(std::string_view line) { usage_line_ = line; }
  // Go's PrintDefaults: one entry per option, sorted by name.
  std::string defaultsText() const;

  const std::string& name() const { return name_; }
  std::ostream& output() const { return out_; }

 private:
  // Only secret() may define an option of a secret's name.
  Option& define(std::string_view name, std::string_view help, OptionKind kind,
                 decltype(Option::value) def, bool secret = false);
  Option* find(std::string_view name);
  std::vector<const Option*> sorted(bool given_only) const;
  ParseResult fail(std::string message);
  ParseResult refuseUndefined(const std::string& name);
  // Reads the option at words[at] (and its value word), advancing `at`.
  // Sets `done` when the options end there; returns the result when
  // parsing stops with help or an error.
  std::optional<ParseResult> parseOne(const std::vector<std::string>& words, std::size_t& at,
                                      bool& done);

  std::string name_;
  std::ostream& out_;
  UsageFunction usage_;
  std::string usage_line_;
  std::size_t max_words_ = 0;
  // Options bound to one value: name, value, reason.
  std::vector<std::array<std::string, 3>> only_;
  struct Bounds {
    std::string name;
    std::int64_t min, max;
  };
  std::vector<Bounds> within_;
  std::vector<std::unique_ptr<Option>> options_;  // definition order
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
};

}  // namespace tarvik::cli

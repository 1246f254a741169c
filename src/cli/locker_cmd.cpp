/*
 * Runs the locker commands and the check that stops other commands while the locker is engaged.
 * App::runLocker opens the store, wraps it in a cluster::Service, picks the sub-word ("status"
 * when none is given), passes it through gatedWord and hands the remaining words to a handler from
 * kLockerCommands. Each handler reads its words before it touches the Service, so a wrongly typed
 * line changes nothing. App::guardLocker takes the same route to the Service but only asks whether
 * the lock is engaged.
 */
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_words.h"
#include "cli/log_tail.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "cli/service_subcommands.h"
#include "cli/terminal.h"

namespace tarvik::cli {
namespace {

constexpr const char* kLockerUsage = "usage: tarvik locker <status|set|unlock|lock|disable|logs>";

// Fails at once when nobody can answer, so a script without a terminal gets an error instead of
// waiting on a prompt.
base::Result<std::string> readPasswordPrompt(const App& app, std::string_view prompt) {
  if (!canPromptInteractive(app)) return base::fail("password not provided and stdin is not a terminal");
  return promptPassword(app.out, prompt);
}

// A blank option counts as not given and leads to the prompt. A given value loses its outer
// spaces, so "  abc " becomes "abc"; a typed one is returned as promptPassword delivers it.
base::Result<std::string> passwordFrom(const App& app, const std::string& option) {
  std::string given(base::trimSpace(option));
  if (!given.empty()) return given;
  return readPasswordPrompt(app, "Enter locker password: ");
}

// The hash itself is never written, only whether a non-blank one is stored. session_until is
// present even when it is zero, whereas the text form of the status leaves that line out.
void writeStatusJson(std::ostream& out, const cluster::Locker& locker,
                     const cluster::LockerStatus& status) {
  base::JsonWriter w({.indent = "  "});
  w.beginObject();
  base::json::writeMember(w, "enabled", locker.enabled);
  base::json::writeMember(w, "locked", status.locked);
  base::json::writeMember(w, "password_set", !base::trimSpace(locker.password_hash).empty());
  base::json::writeMember(w, "session_until", status.session_until.utc().rfc3339Nano());
  w.endObject();
  out << w.text() << "\n";
}

int lockerStatus(App& app, cluster::Service& service, const Words& rest, bool json) {
  if (auto read = readPlainWords(app.err, "usage: tarvik locker status\n", rest, 0, 0); !read.words)
    return read.code;
  // Both reads finish before the first output, so a failure of either leaves no half-written
  // status.
  auto locker = service.GetLocker();
  if (!locker) return printFailure(app.err, "locker status", locker.error());
  auto status = service.IsLocked();
  if (!status) return printFailure(app.err, "locker status", status.error());
  if (json) {
    writeStatusJson(app.out, *locker, *status);
    return 0;
  }
  // The caller pads the label: the first three are 13 characters wide, which lines their values
  // up.
  auto line = [&](std::string_view label, const std::string& value) {
    app.out << colorLabel(label) << " " << value << "\n";
  };
  line("Enabled:     ", colorBool(locker->enabled));
  line("Password set:", colorBool(!base::trimSpace(locker->password_hash).empty()));
  line("Locked:      ", status->locked ? colorWarn("true") : colorOK("false"));
  // A zero time means there is no session end to show.
  if (!status->session_until.isZero()) {
    line("Session until:", colorInfo(status->session_until.utc().rfc3339()));
  }
  return 0;
}

// The password of "locker unlock": --password, or else asked for on the
// terminal. Nothing once the failure is reported, with the
// exit code in `code`.
std::optional<std::string> lockerPassword(App& app, const std::string& prefix, const Words& rest,
                                          int& code) {
  // `prefix` names the option set in its usage text and also heads the failure message, so both
  // speak of the same command.
  OptionSet set(prefix, app.err);
  auto& password = set.secret(base::SecretOption::kPassword, "", "Locker password");
  auto parsed = set.parse(rest);
  // The parser has already written its message; a help request ends here with 2 as well.
  if (!parsed.ok()) {
    code = 2;
    return std::nullopt;
  }
  auto pw = passwordFrom(app, password);
  if (!pw) {
    code = printFailure(app.err, prefix, pw.error());
    return std::nullopt;
  }
  return std::move(*pw);
}

// The current password that lifting or changing an engaged lock needs:
// `given`, or else asked for on a terminal; blank when the lock is not
// engaged or nothing can be asked (the Service then refuses an engaged
// lock).
base::Result<std::string> currentPassword(const App& app, const cluster::Service& service,
                                          const std::string& given) {
  std::string value(base::trimSpace(given));
  if (!value.empty()) return value;
  // A failed status read is not reported here: the blank value goes on to the Service call that
  // follows, which gives the verdict.
  auto status = service.IsLocked();
  if (!status || !status->locked || !canPromptInteractive(app)) return value;
  return promptPassword(app.out, "Current locker password: ");
}

int lockerSet(App& app, cluster::Service& service, const Words& rest, bool json) {
  OptionSet set("locker set", app.err);
  // These references point into `set`, which therefore has to live until both passwords have been
  // read.
  auto& password = set.secret(base::SecretOption::kPassword, "", "New locker password");
  auto& current = set.secret(base::SecretOption::kCurrentPassword, "",
                             "Current locker password (needed while the lock is engaged)");
  if (!set.parse(rest).ok()) return 2;
  // The current password is settled before the new one, so on a terminal the two prompts come in
  // that order.
  auto opened = currentPassword(app, service, current);
  if (!opened) return printFailure(app.err, "locker set", opened.error());
  auto pw = passwordFrom(app, password);
  if (!pw) return printFailure(app.err, "locker set", pw.error());
  // The new password comes first and the current one second. Both are strings, so swapped
  // arguments would still compile.
  auto locker = service.SetLockerPassword(*pw, *opened);
  if (!locker) return printFailure(app.err, "locker set", locker.error());
  if (!json) {
    app.out << "Locker password set. Locker is enabled.\n";
    return 0;
  }
  base::JsonWriter w({.indent = "  "});
  w.beginObject();
  base::json::writeMember(w, "enabled", locker->enabled);
  base::json::writeMember(w, "password_set", !base::trimSpace(locker->password_hash).empty());
  w.endObject();
  // Output that cannot be written gives exit code 1 although the password has been set by then.
  return writeJSONTextOrReport(app.out, app.err, "locker set", w) ? 0 : 1;
}

int lockerUnlock(App& app, cluster::Service& service, const Words& rest, bool json) {
  // lockerPassword sets this only when it returns nothing; otherwise it stays 0 and is not used.
  int code = 0;
  auto pw = lockerPassword(app, "locker unlock", rest, code);
  if (!pw) return code;
  if (auto st = service.UnlockLocker(*pw); !st) {
    return printFailure(app.err, "locker unlock", st.error());
  }
  // With `json` a success writes nothing, here as in lock and disable; the exit code alone tells
  // it.
  if (!json) app.out << "Unlocked for 6 hours.\n";
  return 0;
}

int lockerLock(App& app, cluster::Service& service, const Words& rest, bool json) {
  // Asks for exactly zero further words, so a stray word ends the command before the lock is
  // engaged.
  if (auto read = readPlainWords(app.err, "usage: tarvik locker lock\n", rest, 0, 0); !read.words)
    return read.code;
  if (auto st = service.LockNow(); !st) return printFailure(app.err, "locker lock", st.error());
  if (!json) app.out << "Locked.\n";
  return 0;
}

int lockerDisable(App& app, cluster::Service& service, const Words& rest, bool json) {
  OptionSet set("locker disable", app.err);
  auto& password = set.secret(base::SecretOption::kPassword, "",
                              "Locker password (needed while the lock is engaged)");
  if (!set.parse(rest).ok()) return 2;
  // Here --password is the current password, not a new one. Without it the prompt appears only
  // while the lock is engaged, so disabling an open locker asks nothing.
  auto opened = currentPassword(app, service, password);
  if (!opened) return printFailure(app.err, "locker disable", opened.error());
  if (auto st = service.SetLockerEnabled(false, *opened); !st) {
    return printFailure(app.err, "locker disable", st.error());
  }
  if (!json) app.out << "Locker disabled.\n";
  return 0;
}

// Only fills the writer; the caller writes the text out and reports a failure. With no lines the
// "lines" member is still there, as an empty array.
void writeLogLinesJson(base::JsonWriter& w, const std::vector<std::string>& lines,
                       const std::string& path) {
  w.beginObject();
  w.key("lines");
  w.beginArray();
  for (const auto& l : lines) w.string(l);
  w.endArray();
  base::json::writeMember(w, "path", path);
  w.endObject();
}

int lockerLogs(App& app, cluster::Service& service, const Words& rest, bool json) {
  OptionSet set("locker logs", app.err);
  auto& tail = set.integer("tail", 200, "Number of last log lines");
  set.takesWords(OptionSet::kAnyWords);  // refused below with the usage line
  auto parsed = set.parse(rest);
  if (!parsed.ok()) return 2;
  // Since the option set takes any number of words, parse lets them through and this check has to
  // refuse them.
  if (!set.args().empty()) {
    app.err << "usage: tarvik locker logs [--tail 200]\n";
    return 2;
  }
  const std::string path = service.store()->LockerAuditPath();
  // A tail of 0 or less is not an error: readLastLines turns it into 200.
  auto lines = readLastLines(path, static_cast<long>(tail));
  if (!lines) return printFailure(app.err, "locker logs", lines.error());
  if (json) {
    base::JsonWriter w({.indent = "  "});
    writeLogLinesJson(w, *lines, path);
    return writeJSONTextOrReport(app.out, app.err, "locker logs", w) ? 0 : 1;
  }
  // The path is cleaned here because it is printed raw otherwise; the lines below come already
  // cleaned from readLastLines.
  app.out << "Log file: " << base::sanitizeNodeText(path) << "\n";
  // A log file that does not exist yet shows this text too, as readLastLines gives no lines for
  // it.
  if (lines->empty()) app.out << "(log is empty)\n";
  for (const auto& l : *lines) app.out << l << "\n";
  return 0;
}

// Maps each sub-word to its handler. All handlers share one signature, and a new sub-word also
// belongs in kLockerUsage.
constexpr ServiceSubcommand kLockerCommands[] = {
    {"status", lockerStatus}, {"set", lockerSet},         {"unlock", lockerUnlock},
    {"lock", lockerLock},     {"disable", lockerDisable}, {"logs", lockerLogs},
};

}  // namespace

// Returns the exit code and whether the command must stop. A store that cannot be opened or a lock
// state that cannot be read stops it too, so {0, false} comes back only when the lock is known to
// be open.
std::pair<int, bool> App::guardLocker(const std::string& config, const std::string& word) {
  auto store = openStore(*this, config);
  if (!store) return {1, true};
  cluster::Service service(std::move(*store));
  auto status = service.IsLocked();
  if (!status) {
    err << "locker check failed: " << status.error().message() << "\n";
    return {1, true};
  }
  if (!status->locked) return {0, false};
  // Only a blocked command leaves this audit entry; one that passes the check leaves none.
  service.AuditLocker("locker_blocked_command", word);
  err << "locker is enabled: command " << base::quote(word) << " is blocked until unlock\n"
      << "Run: tarvik locker unlock\n";
  return {1, true};
}

int App::runLocker(const Words& words, const std::string& config, bool json) {
  auto store = openStore(*this, config);
  if (!store) return 1;
  cluster::Service service(std::move(*store));
  if (!words.empty()) {
    // Asked only when there are words, because familyUsage treats an empty line as a usage error
    // while a bare "locker" means "locker status".
    if (auto code = familyUsage(out, err, words, std::string(kLockerUsage) + "\n")) return *code;
  }
  // The empty case is split off because begin() + 1 is not valid on an empty vector.
  const Words rest = words.empty() ? Words{} : Words(words.begin() + 1, words.end());
  // A chat may see the lock and engage it, never lift or change it: the lock
  // is what keeps the chat's other commands out.
  const auto gated = gatedWord("locker", words.empty() ? "status" : words.front());
  if (!gated) return 2;
  const std::string& sub = *gated;
  // No code comes back when the table lacks the sub-word, and the usage line below answers it.
  if (auto code = runServiceSubcommand(kLockerCommands, sub, *this, service, rest, json))
    return *code;
  err << kLockerUsage << "\n";
  return 2;
}

}  // namespace tarvik::cli

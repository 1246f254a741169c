#include <unistd.h>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/log_tail.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "cli/terminal.h"

namespace tarvik::cli {
namespace {

constexpr const char* kLockerUsage = "usage: tarvik locker <status|set|unlock|lock|disable|logs>";

base::Result<std::string> readPasswordPrompt(const App& app, std::string_view prompt) {
  if (!canPromptInteractive(app)) return base::fail("password not provided and stdin is not a terminal");
  return promptPassword(app.out, prompt);
}

base::Result<std::string> passwordFrom(const App& app, const std::string& option) {
  std::string given(base::trimSpace(option));
  if (!given.empty()) return given;
  return readPasswordPrompt(app, "Enter locker password: ");
}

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

}  // namespace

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
  service.AuditLocker("locker_blocked_command", word);
  err << "locker is enabled: command " << base::quote(word) << " is blocked until unlock\n"
      << "Run: tarvik locker unlock\n";
  return {1, true};
}

int App::runLocker(const Words& words, const std::string& config, bool json) {
  auto store = openStore(*this, config);
  if (!store) return 1;
  cluster::Service service(std::move(*store));
  std::string sub = words.empty() ? "status" : base::toLower(base::trimSpace(words.front()));
  const Words rest = words.empty() ? Words{} : Words(words.begin() + 1, words.end());

  if (sub == "status") {
    auto locker = service.GetLocker();
    if (!locker) {
      return printFailure(err, "locker status", locker.error());
    }
    auto status = service.IsLocked();
    if (!status) {
      return printFailure(err, "locker status", status.error());
    }
    if (json) {
      writeStatusJson(out, *locker, *status);
      return 0;
    }
    auto line = [&](std::string_view label, const std::string& value) {
      out << colorLabel(label) << " " << value << "\n";
    };
    line("Enabled:     ", colorBool(locker->enabled));
    line("Password set:", colorBool(!base::trimSpace(locker->password_hash).empty()));
    line("Locked:      ", status->locked ? colorWarn("true") : colorOK("false"));
    if (!status->session_until.isZero()) {
      line("Session until:", colorInfo(status->session_until.utc().rfc3339()));
    }
    return 0;
  }

  if (sub == "set" || sub == "unlock") {
    const std::string prefix = "locker " + sub;
    OptionSet set(prefix, err);
    auto& password = set.text("password", "", "Locker password");
    auto parsed = set.parse(rest);
    if (!parsed.ok()) return 2;
    auto pw = passwordFrom(*this, password);
    if (!pw) {
      return printFailure(err, prefix, pw.error());
    }
    if (sub == "set") {
      auto locker = service.SetLockerPassword(*pw);
      if (!locker) {
        return printFailure(err, prefix, locker.error());
      }
      if (json) {
        base::JsonWriter w({.indent = "  "});
        w.beginObject();
        base::json::writeMember(w, "enabled", locker->enabled);
        base::json::writeMember(w, "password_set", !base::trimSpace(locker->password_hash).empty());
        w.endObject();
        if (!writeJSONTextOrReport(out, err, prefix, w)) return 1;
      } else {
        out << "Locker password set. Locker is enabled.\n";
      }
      return 0;
    }
    if (auto st = service.UnlockLocker(*pw); !st) {
      return printFailure(err, prefix, st.error());
    }
    if (!json) out << "Unlocked for 6 hours.\n";
    return 0;
  }

  if (sub == "lock") {
    if (auto st = service.LockNow(); !st) {
      return printFailure(err, "locker lock", st.error());
    }
    if (!json) out << "Locked.\n";
    return 0;
  }

  if (sub == "disable") {
    if (auto st = service.SetLockerEnabled(false); !st) {
      return printFailure(err, "locker disable", st.error());
    }
    if (!json) out << "Locker disabled.\n";
    return 0;
  }

  if (sub == "logs") {
    OptionSet set("locker logs", err);
    auto& tail = set.integer("tail", 200, "Number of last log lines");
    auto parsed = set.parse(rest);
    if (!parsed.ok()) return 2;
    if (!set.args().empty()) {
      err << "usage: tarvik locker logs [--tail 200]\n";
      return 2;
    }
    const std::string path = service.store()->LockerAuditPath();
    auto lines = readLastLines(path, static_cast<long>(tail));
    if (!lines) {
      return printFailure(err, "locker logs", lines.error());
    }
    if (json) {
      base::JsonWriter w({.indent = "  "});
      w.beginObject();
      w.key("lines");
      w.beginArray();
      for (const auto& l : *lines) w.string(l);
      w.endArray();
      base::json::writeMember(w, "path", path);
      w.endObject();
      return writeJSONTextOrReport(out, err, "locker logs", w) ? 0 : 1;
    }
    out << "Log file: " << path << "\n";
    if (lines->empty()) out << "(log is empty)\n";
    for (const auto& l : *lines) out << l << "\n";
    return 0;
  }

  err << kLockerUsage << "\n";
  return 2;
}

}  // namespace tarvik::cli

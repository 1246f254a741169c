/*
 * Takes the finished input line from the model, decides what it means and either changes the model
 * at once or returns commands that do the work later. submitConsoleLine drives it in a fixed
 * order: empty line, repeat, continuation, echo and history, console words, lock check, then
 * dispatch to a shell escape, SSH, a live view or a command run. Each step may end the submission,
 * so its place decides what the later ones see. Shell escapes and command runs first pass through
 * startBusy, whose run id travels with them. The masked text is for display and history, while the
 * raw line is what runs.
 */
#include "monitor/console_submit.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/sanitize.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "cli/command_exec.h"
#include "cluster/service.h"
#include "monitor/console.h"
#include "monitor/console_editor.h"
#include "monitor/live_plugin.h"
#include "monitor/lock_screen.h"
#include "monitor/shell_escape.h"
#include "monitor/ssh_session.h"
#include "monitor/update.h"
#include "monitor/views.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

// The words of the text joined by single spaces.
std::string collapse(std::string_view text) {
  // A word is added to the output only when a space or the end of the text closes it, so runs of
  // spaces and blanks at the edges vanish: "  console   full " gives "console full".
  std::string out, word;
  for (char32_t r : toRunes(text)) {
    if (base::isSpace(r)) {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      base::appendRune(word, r);
    }
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Busy state of a new run; the spinner when it is not ticking yet.
std::uint64_t startBusy(MonitorModel& m, Cmds& cmds) {
  m.term_busy = true;
  m.think_frame = 0;
  m.spinner_start = m.now ? m.now() : base::Time{};
  // Each run takes the next number, kept as the active one and returned so the caller can put it
  // into the command; a result can then be told from that of an earlier run.
  m.term_exec_active = ++m.term_exec_seq;
  // A spinner that already ticks is left alone, since a second tick command would start a second
  // chain of ticks beside the first.
  if (!m.spinner_active) {
    m.spinner_active = true;
    cmds.add(spinnerTickCmd());
  }
  return m.term_exec_active;
}

void showView(MonitorModel& m, View v, std::string_view status) {
  m.view = v;
  if (v == View::clusters) refreshNodeList(m);
  setStatus(m, status);
}

void flipPrivacy(MonitorModel& m) {
  const auto& st = tui::packageStyles();
  m.privacy_mode = !m.privacy_mode;
  pushTerminalLine(m, m.privacy_mode
                          ? st.ok.render("privacy mode: ON") +
                                st.muted.render("  (IPs, hostnames, tokens, secrets are redacted)")
                          : st.warn.render("privacy mode: OFF"));
}

// The console's own words; true when the line was one.
bool consoleWord(MonitorModel& m, const std::string& key) {
  // The whole line is compared, already lower-cased and with single spaces, so "Console  FULL"
  // matches but "config export x" does not match `config` and goes on to the command language.
  if (key == "?" || key == "help") {
    appendConsoleOutput(m, consoleHelpText());
  } else if (key == "cls" || key == "clear") {
    m.term_lines.clear();
    // A left-over offset would hold the view above the newest line once new output fills the
    // window.
    m.term_scroll = 0;
    setStatus(m, "console cleared");
  } else if (key == "quit" || key == "exit") {
    // Only the console closes here; the program goes on running.
    m.term_mode = false;
    m.term_full = false;
    setStatus(m, "console hidden");
  } else if (key == "docs" || key == "manual") {
    showView(m, View::docs, "opened docs");
  } else if (key == "config" || key == "settings") {
    showView(m, View::settings, "opened settings");
  } else if (key == "overview") {
    showView(m, View::overview, "opened overview");
  } else if (key == "clusters" || key == "cluster-overview") {
    showView(m, View::clusters, "opened cluster overview");
  } else if (key == "network") {
    showView(m, View::network, "opened network");
  } else if (key == "history") {
    // The line was recorded before this word is handled, so `history` itself is normally the last
    // entry listed.
    for (std::size_t i = 0; i < m.term_history.size(); ++i) {
      pushTerminalLine(m, fmt::format("{:3d}  {}", i + 1, caretForm(m.term_history[i])));
    }
  } else if (key == "privacy") {
    flipPrivacy(m);
  } else if (key == "console dock") {
    m.term_full = false;
    setStatus(m, "console docked");
  } else if (key == "console full" || key == "console fullscreen") {
    m.term_full = true;
    setStatus(m, "console fullscreen");
  } else if (key == "console toggle") {
    m.term_full = !m.term_full;
    setStatus(m, m.term_full ? "console fullscreen" : "console docked");
  } else {
    return false;
  }
  return true;
}

// A fragment ending in "\": kept for the next line; true when it was one.
bool continued(MonitorModel& m, const std::string& line) {
  const std::string_view body = trimRightBlanks(line);
  if (!body.ends_with('\\')) return false;
  const auto& st = tui::packageStyles();
  const std::string rest(base::trimSpace(body.substr(0, body.size() - 1)));
  // Copied before the fragment is appended, because the masking needs the earlier words apart from
  // the new ones: an option at the end of one line can have its value on the next.
  const std::string before = m.term_cont;
  // A lone "\" adds nothing to the kept text but still counts as a continuation.
  if (!rest.empty()) {
    m.term_cont += (base::trimSpace(m.term_cont).empty() ? "" : " ") + rest;
  }
  const std::string shown = base::sanitizeNodeText(base::maskContinuedSecrets(before, rest));
  pushTerminalLine(m, st.accent.bold().render("… ") + shown + st.dim.render(" \\"));
  setStatus(m, "line continued (finish command and press Enter)");
  return true;
}

// A line that runs something (a command, "!", the embedded shell, a live
// view) is refused while the lock is engaged, as the command line refuses
// it, and the lock screen shows. The lock is read from the registry now,
// not taken from the model: another process may have engaged it since the
// last tick. Lines of the words the root dispatcher lets through locked
// (`locker`, help) are left to it; a line that does not split runs nothing.
bool refusedByLock(MonitorModel& m, const std::string& line) {
  if (m.svc == nullptr) return false;
  std::string word = "!";
  if (line.front() != '!') {
    auto words = cli::parseShellArgs(line);
    // Nothing is refused or audited here when the words cannot be split.
    if (!words) return false;
    const auto norm = cli::normalizeBrannocConsoleArgs(std::move(*words));
    if (norm.empty() || !cli::rootWordGuarded(norm.front())) return false;
    word = norm.front();
  }
  // A failed read counts as locked: only a successful answer of "not locked" lets the line
  // through.
  auto state = m.svc->IsLocked();
  if (state && !state->locked) return false;
  std::string text;
  if (!state) {
    text = "locker check failed: " + state.error().message();
  } else {
    // Only the command word is passed to the audit, not its arguments, which may hold a password.
    m.svc->AuditLocker("locker_blocked_command", word);
    text = "locker is enabled: command " + base::quote(word) +
           " is blocked until unlock\nRun: tarvik locker unlock";
  }
  appendConsoleOutput(m, text);
  setStatus(m, text.substr(0, text.find('\n')));
  (void)lockEngaged(m);
  return true;
}

}  // namespace

Cmds submitConsoleLine(MonitorModel& m) {
  std::string line(base::trimSpace(m.term_partial));
  m.term_partial.clear();
  m.term_cursor = 0;
  m.term_hist_pos = -1;
  m.term_draft.clear();
  // Enter on an empty line submits the kept fragments as they stand. They are cleared here, so the
  // joining step further down does not add them a second time.
  if (line.empty() && !base::trimSpace(m.term_cont).empty()) {
    line = std::string(base::trimSpace(m.term_cont));
    m.term_cont.clear();
  }
  if (line.empty()) return {};

  const std::string key = collapse(line);
  const base::Time now = m.now ? m.now() : base::Time{};
  // A dropped repeat does not renew the time, so the window runs from the accepted line: sent at 0
  // s, the same line is ignored at 1 s and runs at 2.5 s. A zero time, before the first line or
  // without a clock, turns the guard off.
  if (key == m.term_last_submit && !m.term_last_submit_at.isZero() &&
      now.sub(m.term_last_submit_at) < kRepeatGuard) {
    setStatus(m, "ignored duplicate command");
    return {};
  }
  m.term_last_submit = key;
  m.term_last_submit_at = now;

  if (continued(m, line)) return {};
  // This line ends a continued command: kept "cluster use" and a typed "eu-1" run as "cluster use
  // eu-1". Joining comes before the echo, so the history gets one whole command.
  if (!base::trimSpace(m.term_cont).empty()) {
    line = std::string(base::trimSpace(m.term_cont + " " + line));
    m.term_cont.clear();
  }

  const auto& st = tui::packageStyles();
  const std::string shown = base::maskSecrets(line);
  pushTerminalLine(m, st.accent.bold().render("> ") + st.strong.render(caretForm(shown)));
  pushConsoleHistory(m, shown);

  // Checked before the lock, so words such as `clear` and `quit` still work while it is engaged.
  if (consoleWord(m, base::toLower(collapse(line)))) return {};
  if (refusedByLock(m, line)) return {};

  Cmds cmds;
  if (line.front() == '!') {
    const std::string text(base::trimSpace(std::string_view(line).substr(1)));
    if (text.empty()) {
      pushTerminalLine(m, "usage: !<shell command>");
      return {};
    }
    // Marked busy only after the empty case has returned, as no result would follow to end that
    // state.
    const std::uint64_t id = startBusy(m, cmds);
    setStatus(m, "running shell escape");
    cmds.add(runShellEscapeCmd(m, text, id, "!" + base::maskSecrets(text)));
    return cmds;
  }

  if (auto words = cli::parseShellArgs(line); words && !words->empty()) {
    // Works on a copy, because the live-view check below needs the words as typed.
    const auto norm = cli::normalizeBrannocConsoleArgs(*words);
    if (norm.size() >= 2 && base::equalFold(norm[0], "cluster") &&
        (base::equalFold(norm[1], "openssh") || base::equalFold(norm[1], "ssh"))) {
      return startSSHSessionCmd(m, line, std::vector<std::string>(norm.begin() + 2, norm.end()));
    }
    if (auto live = detectLivePluginInvocation(*words); live.live) {
      return startLiveCmd(m, std::move(live.command));
    }
  }

  const std::uint64_t id = startBusy(m, cmds);
  m.term_shell.reset();
  setStatus(m, "running command");
  cmds.add(runBrannocConsoleCmd(m, line, id, shown));
  return cmds;
}

Cmds runBrannocConsoleCmd(const MonitorModel& m, const std::string& line, std::uint64_t id,
                          const std::string& shown) {
  cluster::Service* svc = m.svc;
  // The closure runs later, so it captures copies instead of the model, and holding this shared
  // pointer keeps its object alive as long as the closure exists.
  std::shared_ptr<void> hold = commandToken(m);
  return {std::string(kCmdConsoleRun),
          tui::Cmd([svc, line, id, shown, hold](const base::Context& ctx) -> tui::Msg {
            // The line's handlers take their limits from the dashboard's
            // context: quitting, a hang-up or a terminate ends the line as a
            // stop signal ends a command on the terminal, and its clean-up runs.
            cli::AmbientContextScope scope(ctx);
            const std::string config = svc ? svc->ConfigPath() : std::string();
            auto out = cli::runBrannocScopedCommand(
                svc, config, line, {.embeddedConsole = true, .channel = cli::Channel::console});
            return ConsoleExecResultMsg{
                .id = id, .command = shown, .output = std::move(out.text), .exit_code = out.code};
          })};
}

Cmds startSSHSessionCmd(MonitorModel& m, const std::string&, const std::vector<std::string>& rest) {
  std::string selector;
  if (!rest.empty()) {
    const std::string_view first = base::trimSpace(rest.front());
    // Only the first word can name the node. If it is missing or starts with "-", the selector
    // stays empty and the lookup gets the empty text.
    if (!first.starts_with("-")) selector = std::string(first);
  }
  // A missing service becomes a failed result, so both failures share the branch below, which
  // leaves the console open with the message.
  auto node = m.svc ? m.svc->Get(selector)
                    : base::Result<cluster::Cluster>(base::fail("no registry"));
  if (!node) {
    const std::string text = "openssh: " + node.error().message();
    appendConsoleOutput(m, text);
    setStatus(m, text);
    return {};
  }
  const std::string text = fmt::format("dialing ssh: {}@{}:{}", node->user, node->host, node->port);
  appendConsoleOutput(m, text);
  setStatus(m, text);
  m.term_mode = false;
  m.term_full = false;
  return startEmbeddedSSHCmd(m, node->id);
}

}  // namespace tarvik::monitor

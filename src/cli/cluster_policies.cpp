// cluster alert-vm, alert-routing and runbook-trigger.
#include <fmt/format.h>

#include <chrono>

#include "base/context.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

// Caps `alert-vm check` alone: `show` and `set` pass no context to the service.
constexpr auto kVMCheckTimeout = 20s;

// The longest batch interval or cooldown taken, a year: past it a wait in
// minutes no longer fits the nanosecond durations the bot compares it with
// long before anyone would want it.
constexpr std::int64_t kMaxPolicyMinutes = 366 * 24 * 60;

// Keeps a key=value field from printing empty: "  rb-7 " gives "rb-7", while "" and "   " both
// give "-".
std::string policyOrDash(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  return t.empty() ? "-" : std::string(t);
}

// For text bound for a terminal line. The JSON branches hand their structures to writeJSONResult
// without passing through here.
std::string policyText(std::string_view text) { return base::sanitizeNodeText(text); }

// Each name is cleaned before the join, so the ", " between names is this function's own. An empty
// list gives an empty string, which is why the callers test the list before printing its label.
std::string cleanJoined(const cluster::StringList& names) {
  std::vector<std::string> cleaned;
  cleaned.reserve(names.size());
  for (const auto& n : names) cleaned.push_back(policyText(n));
  return fmt::format("{}", fmt::join(cleaned, ", "));
}

// The node of `show` and `check`, the word after the subcommand, for the
// command named `name` ("cluster alert-vm show"); nothing after a help word
// or a usage error (reported; exit 2).
std::optional<std::string> nodeAfterSubcommand(std::ostream& err, const Words& words,
                                               const std::string& name) {
  // Skipping the subcommand needs at least one word in the list. The callers have already read
  // words.front() by then.
  return readNodeWord(err, Words(words.begin() + 1, words.end()),
                      "usage: tarvik " + name + " [name-or-id]\n");
}

}  // namespace

// Exit codes: 2 for a line that can't be used, 1 for a check that failed or found warnings, 0 for
// success; service failures in `show` and `set` return what printFailure gives.
int App::runClusterVMAlert(cluster::Service& service, const Words& words, bool json) {
  // Has to come before anything that reads words.front(), which is undefined on an empty list. A
  // code returned here ends the command.
  if (auto code = familyUsage(out, err, words,
                              "usage: tarvik cluster alert-vm <show|set|check> [name-or-id]\n"))
    return *code;
  const auto gated = gatedWord("cluster alert-vm", words.front());
  if (!gated) return 2;
  // Refers into `gated`, which therefore has to live as long as `sub` is compared. The
  // unknown-subcommand message below quotes words.front() instead, the word as it was typed.
  const std::string& sub = *gated;
  if (sub == "show") {
    auto selector = nodeAfterSubcommand(err, words, "cluster alert-vm show");
    if (!selector) return 2;
    auto p = service.GetVMAlertPolicy(*selector);
    if (!p) {
      return printFailure(err, "alert-vm show", p.error());
    }
    if (json) return writeJSONResult(out, err, "alert-vm show", *p);
    out << fmt::format("enabled={} warn_on_shutoff={} min_running={}\n", p->enabled,
                       p->warn_on_shutoff, p->min_running);
    return 0;
  }
  if (sub == "check") {
    auto selector = nodeAfterSubcommand(err, words, "cluster alert-vm check");
    if (!selector) return 2;
    auto ctx = base::Context::withTimeout(ambientContext(), kVMCheckTimeout);
    auto s = service.CheckVMAlerts(ctx, *selector);
    if (!s) {
      err << "alert-vm check: " << policyText(s.error().message()) << "\n";
      return 1;
    }
    // Worked out before the JSON branch so that both formats exit alike. Warnings decide it, not
    // the counts: two VMs shut off with no warning raised still exit 0. A check that could not run
    // also exits 1, so the code alone does not tell the two apart.
    const int code = s->warnings.empty() ? 0 : 1;
    if (json) return writeJSONResult(out, err, "alert-vm check", *s, code);
    out << fmt::format("VMs total={} running={} shut_off={} paused={} others={}\n", s->total,
                       s->running, s->shut_off, s->paused, s->others);
    if (!s->shut_off_names.empty()) out << "shut off: " << cleanJoined(s->shut_off_names) << "\n";
    if (!s->paused_names.empty()) out << "paused:   " << cleanJoined(s->paused_names) << "\n";
    if (!s->other_names.empty()) out << "other:    " << cleanJoined(s->other_names) << "\n";
    for (const auto& w : s->warnings) out << "! " << policyText(w) << "\n";
    if (code == 0) out << "VM alerts OK\n";
    return code;
  }
  if (sub != "set") {
    err << "unknown alert-vm subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  auto [selector, rest] = splitLeadingSelector(Words(words.begin() + 1, words.end()));
  OptionSet set("cluster alert-vm set", err);
  // These are references to values that parse() fills in, so they mean nothing final until it has
  // succeeded. The defaults given here do not reach the stored policy by themselves, since the
  // edit below copies just the options visit() yields.
  auto& enabled = set.toggle("enabled", false, "Enable VM state alerts");
  auto& warn = set.toggle("warn-on-shutoff", true, "Warn when any VM is shut off");
  auto& min = set.integer("min-running", 1, "Minimum expected running VM count");
  set.within("min-running", 1);
  set.setUsageLine(
      "usage: tarvik cluster alert-vm set [name-or-id] [--enabled --warn-on-shutoff "
      "--min-running 1]\n");
  // The node may stand before the flags or after them, but not in both places: once a leading one
  // was taken, no further word is allowed.
  set.takesWords(selector.empty() ? 1 : 0);
  if (!set.parse(rest).ok()) return 2;
  // Needs no test of `selector`: a word can be left here only when takesWords was given 1, that
  // is, when no leading node was found.
  if (!set.args().empty()) selector = set.args().front();
  bool given = false;
  // visit() goes over the options present on the line, so one call is enough to know that
  // something was given, even a flag set to its default value.
  set.visit([&](const Option&) { given = true; });
  if (!given) {
    // A node that is not there is reported before the missing flags.
    if (auto current = service.GetVMAlertPolicy(selector); !current) {
      return printFailure(err, "alert-vm set", current.error());
    }
    err << "alert-vm set: provide at least one flag to change\n";
    return 2;
  }
  // Changes the stored policy field by field. With `--min-running 3` on a policy holding
  // enabled=true, min_running becomes 3 and enabled stays true, although the toggle's own default
  // is false. Copying all three values without visit() would reset what the user did not mention.
  auto node = service.EditVMAlertPolicy(selector, [&](cluster::VMAlertPolicy& p) {
    set.visit([&](const Option& o) {
      if (o.name == "enabled") p.enabled = enabled;
      if (o.name == "warn-on-shutoff") p.warn_on_shutoff = warn;
      if (o.name == "min-running") p.min_running = min;
    });
  });
  if (!node) {
    return printFailure(err, "alert-vm set", node.error());
  }
  // Read from the node the edit returned, so the answer also shows the fields this line left
  // alone.
  const auto& s = node->vm_alerts;
  if (json) return writeJSONResult(out, err, "alert-vm set", s);
  out << fmt::format("Updated vm alerts for {}: enabled={} warn_on_shutoff={} min_running={}\n",
                     policyText(node->name), s.enabled, s.warn_on_shutoff, s.min_running);
  return 0;
}

int App::runClusterAlertRouting(cluster::Service& service, const Words& words, bool json) {
  if (auto code = familyUsage(out, err, words,
                              "usage: tarvik cluster alert-routing <show|set> [cluster]\n"))
    return *code;
  const auto gated = gatedWord("cluster alert-routing", words.front());
  if (!gated) return 2;
  const std::string& sub = *gated;
  if (sub == "show") {
    auto selector = nodeAfterSubcommand(err, words, "cluster alert-routing show");
    if (!selector) return 2;
    auto p = service.GetAlertRouting(*selector);
    if (!p) {
      return printFailure(err, "alert-routing show", p.error());
    }
    if (json) return writeJSONResult(out, err, "alert-routing show", *p);
    out << fmt::format("critical_immediate={} warning_batch_mins={}\n", p->critical_immediate,
                       p->warning_batch_mins);
    return 0;
  }
  if (sub != "set") {
    err << "unknown alert-routing subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  auto [selector, rest] = splitLeadingSelector(Words(words.begin() + 1, words.end()));
  OptionSet set("cluster alert-routing set", err);
  auto& immediate = set.toggle("critical-immediate", true, "Send critical alerts immediately");
  auto& batch = set.integer("warning-batch-mins", 5, "Warning batching interval in minutes");
  // Takes 1 to 527040 minutes. The top value is about 3.2e16 nanoseconds, well inside the 9.2e18 a
  // signed 64-bit count can hold.
  set.within("warning-batch-mins", 1, kMaxPolicyMinutes);
  set.takesWords(selector.empty() ? 1 : 0);
  if (!set.parse(rest).ok()) return 2;
  if (selector.empty() && !set.args().empty()) selector = set.args().front();
  // There is no test for missing flags here: a bare `set` still runs the edit, which then writes
  // the origin and leaves both settings as they were.
  auto node = service.EditAlertRouting(selector, [&](cluster::AlertRoutingPolicy& p) {
    p.origin = channelOrigin(channel);
    set.visit([&](const Option& o) {
      if (o.name == "critical-immediate") p.critical_immediate = immediate;
      if (o.name == "warning-batch-mins") p.warning_batch_mins = batch;
    });
  });
  if (!node) {
    return printFailure(err, "alert-routing set", node.error());
  }
  const auto& s = node->alert_routing;
  if (json) return writeJSONResult(out, err, "alert-routing set", s);
  out << fmt::format("Updated alert routing for {}: critical_immediate={} warning_batch_mins={}\n",
                     policyText(node->name), s.critical_immediate, s.warning_batch_mins);
  return 0;
}

int App::runClusterRunbookTrigger(cluster::Service& service, const Words& words, bool json) {
  if (auto code = familyUsage(out, err, words,
                              "usage: tarvik cluster runbook-trigger <show|set> [cluster]\n"))
    return *code;
  const auto gated = gatedWord("cluster runbook-trigger", words.front());
  if (!gated) return 2;
  const std::string& sub = *gated;
  if (sub == "show") {
    auto selector = nodeAfterSubcommand(err, words, "cluster runbook-trigger show");
    if (!selector) return 2;
    auto t = service.GetRunbookTrigger(*selector);
    if (!t) {
      return printFailure(err, "runbook-trigger show", t.error());
    }
    if (json) return writeJSONResult(out, err, "runbook-trigger show", *t);
    // A blank runbook id and a zero last_triggered both print as "-", so each key on the line
    // keeps a value.
    out << fmt::format(
        "enabled={} on_vm_shutoff={} runbook_id={} cooldown_mins={} last_triggered={}\n",
        t->enabled, t->on_vm_shutoff, policyText(policyOrDash(t->runbook_id)), t->cooldown_mins,
        t->last_triggered.isZero() ? std::string("-") : t->last_triggered.rfc3339());
    return 0;
  }
  if (sub != "set") {
    err << "unknown runbook-trigger subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  auto [selector, rest] = splitLeadingSelector(Words(words.begin() + 1, words.end()));
  OptionSet set("cluster runbook-trigger set", err);
  auto& enabled = set.toggle("enabled", false, "Enable auto-trigger");
  auto& on_shutoff = set.toggle("on-vm-shutoff", true, "Trigger on VM shutoff alert");
  auto& runbook = set.text("runbook-id", "", "Runbook ID to execute");
  auto& cooldown = set.integer("cooldown-mins", 30, "Cooldown between triggers");
  // The lower bound of 1 means this command can't store a cooldown of zero.
  set.within("cooldown-mins", 1, kMaxPolicyMinutes);
  set.takesWords(selector.empty() ? 1 : 0);
  if (!set.parse(rest).ok()) return 2;
  if (selector.empty() && !set.args().empty()) selector = set.args().front();
  // The trigger as it now stands is the work of this line: its runbook
  // runs with this channel's refusals. A channel changes only a trigger it
  // set, or one nobody has set yet; decided on the trigger as stored, under
  // the same lock.
  bool refused = false;
  // The callback's status decides whether the edit goes through. The refusal comes before the
  // first assignment to `t`, so a refused call has altered nothing.
  auto node =
      service.EditRunbookTriggerIf(selector, [&](cluster::RunbookTrigger& t) -> base::Status {
        // All three must hold. A disabled trigger with a blank origin but runbook id "rb-7" is not
        // unset, so ownsRecord decides. An origin of spaces alone counts as blank.
        const bool unset = !t.enabled && base::trimSpace(t.runbook_id).empty() &&
                           base::trimSpace(t.origin).empty();
        // Kept in a variable outside the callback because the caller has to tell a refusal from
        // any other failed edit.
        refused = refusedOn("cluster runbook-trigger set", {}, !unset && !ownsRecord(t.origin));
        if (refused) return base::fail("refused");
        // Stored together with the settings, as this is the value ownsRecord judges at the next
        // `set`.
        t.origin = channelOrigin(channel);
        set.visit([&](const Option& o) {
          if (o.name == "enabled") t.enabled = enabled;
          if (o.name == "on-vm-shutoff") t.on_vm_shutoff = on_shutoff;
          // Trimmed before storing, so an id of spaces alone clears the runbook and matches the
          // blank test above.
          if (o.name == "runbook-id") t.runbook_id = std::string(base::trimSpace(runbook));
          if (o.name == "cooldown-mins") t.cooldown_mins = cooldown;
        });
        return {};
      });
  // Must precede the test of `node`: a refusal also leaves the edit failed, and its bare "refused"
  // would otherwise be printed as a service error.
  if (refused) return 2;
  if (!node) {
    return printFailure(err, "runbook-trigger set", node.error());
  }
  const auto& s = node->runbook_trigger;
  if (json) return writeJSONResult(out, err, "runbook-trigger set", s);
  out << fmt::format(
      "Updated runbook trigger for {}: enabled={} on_vm_shutoff={} runbook_id={} "
      "cooldown_mins={}\n",
      policyText(node->name), s.enabled, s.on_vm_shutoff, policyText(policyOrDash(s.runbook_id)),
      s.cooldown_mins);
  return 0;
}

}  // namespace tarvik::cli

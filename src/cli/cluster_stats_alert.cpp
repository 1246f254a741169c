/*
 * Shows and edits a cluster's alert policy, and prints a stats snapshot or opens the live monitor.
 * Options are declared on an OptionSet that hands back references; readNodeWord parses the line
 * into them, and their values count only after that. For "alert set" the parsed options are
 * applied inside the callback of EditAlertPolicy. For the monitor, positive overrides go into the
 * policy it is started with, and nothing is sent back to the service. Mistakes in the command line
 * return 2 before any service call.
 */
#include <fmt/format.h>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/alert_options.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stats_text.h"

namespace tarvik::cli {
namespace {

// A year: a longer window or cooldown in minutes no longer fits the
// nanosecond durations the bot compares it with.
constexpr std::int64_t kMaxAlertMinutes = 366 * 24 * 60;

// Joins with bare commas, so net0 and vm give "net0,vm". Each name is sanitized on its own before
// it reaches the terminal.
std::string joinedOrDash(const cluster::StringList& list) {
  if (list.empty()) return "-";
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += base::sanitizeNodeText(s);
  }
  return out;
}

// Trims after sanitizing, so a name left with nothing printable to show also reads "(filtered)",
// just like one that was never set.
std::string sustainSummary(const cluster::AlertPolicy& p) {
  std::string iface(base::trimSpace(base::sanitizeNodeText(p.net_sustain_iface)));
  return fmt::format("enabled (iface={} threshold={} Mbps window={} min cooldown={} min)",
                     iface.empty() ? "(filtered)" : iface, fixed(p.net_sustain_mbps, 1), p.net_sustain_minutes,
                     p.net_sustain_cooldown_mins);
}

// An include list of net0 and vm with no excludes reads "include=net0,vm exclude=-".
std::string filterSummary(const cluster::AlertPolicy& p) {
  return "include=" + joinedOrDash(p.net_sustain_include) + " exclude=" + joinedOrDash(p.net_sustain_exclude);
}

void printPolicy(std::ostream& out, const cluster::AlertPolicy& p) {
  auto line = [&](std::string_view label, const std::string& value) {
    out << colorLabel(label) << " " << colorWarn(value) << "\n";
  };
  line("CPU warn: ", fixed(p.cpu_warn_percent, 1) + "%");
  line("RAM warn: ", fixed(p.ram_warn_percent, 1) + "%");
  line("Swap warn:", fixed(p.swap_warn_percent, 1) + "%");
  line("Disk warn:", fixed(p.disk_warn_percent, 1) + "%");
  line("Net warn: ", fixed(p.net_warn_mbps, 1) + " Mbps");
  // The sustain window, cooldown and filters are printed only while the alert is enabled; a
  // disabled one hides its stored settings.
  if (p.net_sustain_enabled) {
    out << colorLabel("Net sustain:") << " " << sustainSummary(p) << "\n";
    out << colorLabel("Net filter: ") << " " << filterSummary(p) << "\n";
  } else {
    out << colorLabel("Net sustain:") << " disabled\n";
  }
}

// A threshold of 0 keeps the stored one; below it nothing is meant, and a
// percent past 100 is never reached.
void boundThresholds(OptionSet& set, std::initializer_list<std::string_view> percents,
                     std::initializer_list<std::string_view> rates) {
  // Options are looked up by name, so these strings must match the declared ones. Both callers set
  // the bounds after declaring the options and before parsing.
  for (auto name : percents) set.within(name, 0, 100);
  for (auto name : rates) set.within(name, 0);
}

// 0 stands for an option not given, so it leaves the slot alone; an override therefore can't set a
// threshold to 0.
void replaceIfPositive(double& slot, double value) {
  if (value > 0) slot = value;
}

int alertShow(App& app, cluster::Service& service, const Words& words, bool json) {
  // Skips the subcommand word itself, so only the selector is left to read.
  auto selector = readNodeWord(app.err, Words(words.begin() + 1, words.end()),
                               "usage: tarvik cluster alert show [name-or-id]\n");
  if (!selector) return 2;
  auto policy = service.GetAlertPolicy(*selector);
  if (!policy) return printFailure(app.err, "alert show", policy.error());
  if (json) {
    if (!writeJSONOrReport(app.out, app.err, "alert show", *policy)) return 1;
  } else {
    printPolicy(app.out, *policy);
  }
  return 0;
}

// The options of `cluster alert set`, their storage in `set`.
struct AlertSetFlags {
  // Being references, these show what parsing writes later, without the struct being rebuilt. The
  // OptionSet has to outlive them.
  double& cpu;
  double& ram;
  double& swap;
  double& disk;
  double& net;
  bool& sustain;
  std::string& sustain_iface;
  std::string& include;
  std::string& exclude;
  double& sustain_mbps;
  std::int64_t& sustain_mins;
  std::int64_t& cooldown;
};

// Must run before parsing. The initializers have to keep the order of the struct's fields. The
// option names are repeated as strings in givenAlertOptions and alertSet, so a renamed option must
// be changed there too.
AlertSetFlags defineAlertSetFlags(OptionSet& set) {
  return {
      .cpu = set.real("cpu", 0, "CPU warning threshold percent"),
      .ram = set.real("ram", 0, "RAM warning threshold percent"),
      .swap = set.real("swap", 0, "Swap warning threshold percent"),
      .disk = set.real("disk", 0, "Disk warning threshold percent"),
      .net = set.real("net-mbps", 0, "Network warning threshold Mbps"),
      .sustain = set.toggle("net-sustain-enabled", false, "Enable sustained network threshold alert"),
      .sustain_iface =
          set.text("net-sustain-iface", "", "Interface name for sustained network alert (default: auto)"),
      .include = set.text("net-sustain-include", "",
                          "CSV substring filter: monitor only matching interfaces (e.g. net0,vm)"),
      .exclude = set.text("net-sustain-exclude", "", "CSV substring filter: skip matching interfaces"),
      .sustain_mbps = set.real("net-sustain-mbps", 0, "Sustained network threshold Mbps"),
      .sustain_mins = set.integer("net-sustain-mins", 0, "Sustained network evaluation window in minutes"),
      .cooldown =
          set.integer("net-sustain-cooldown-mins", 0, "Cooldown between sustained network notifications"),
  };
}

// Tells an option typed with its default value from one left out. Without this,
// --net-sustain-enabled=false would look the same as no option at all.
template <class T>
std::optional<T> ifGiven(const OptionSet& set, std::string_view name, const T& value) {
  return set.was(name) ? std::optional<T>(value) : std::nullopt;
}

// Call after parsing, since both the values and was() depend on it. The first five thresholds are
// passed as plain numbers because their 0 already means "keep". The sustain settings are
// optionals, so a typed false or empty text still arrives as a given value.
AlertSetOptions givenAlertOptions(const OptionSet& set, const AlertSetFlags& f) {
  return {.cpu = f.cpu,
          .ram = f.ram,
          .swap = f.swap,
          .disk = f.disk,
          .net_mbps = f.net,
          .sustain_enabled = ifGiven(set, "net-sustain-enabled", f.sustain),
          .sustain_iface = ifGiven(set, "net-sustain-iface", f.sustain_iface),
          .include_csv = ifGiven(set, "net-sustain-include", f.include),
          .exclude_csv = ifGiven(set, "net-sustain-exclude", f.exclude),
          .sustain_mbps = ifGiven(set, "net-sustain-mbps", f.sustain_mbps),
          .sustain_minutes = ifGiven(set, "net-sustain-mins", f.sustain_mins),
          .cooldown_minutes = ifGiven(set, "net-sustain-cooldown-mins", f.cooldown)};
}

// Prints the policy as the service returned it after the edit, not the typed options, so
// thresholds left out of the command appear with their stored values.
void printUpdatedPolicy(std::ostream& out, const std::string& node, const cluster::AlertPolicy& stored) {
  out << "Updated alerts for " << base::quote(node) << "\n";
  out << "CPU " << fixed(stored.cpu_warn_percent, 1) << "%, RAM " << fixed(stored.ram_warn_percent, 1)
      << "%, Swap " << fixed(stored.swap_warn_percent, 1) << "%, Disk " << fixed(stored.disk_warn_percent, 1)
      << "%, Net " << fixed(stored.net_warn_mbps, 1) << " Mbps\n";
  if (stored.net_sustain_enabled) {
    out << "Net sustain: " << sustainSummary(stored) << "\n";
    out << "Net filter: " << filterSummary(stored) << "\n";
  } else {
    out << "Net sustain: disabled\n";
  }
}

int alertSet(App& app, cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster alert set", app.err);
  const AlertSetFlags flags = defineAlertSetFlags(set);
  // 0 is the options' own default, the stored value kept.
  boundThresholds(set, {"cpu", "ram", "swap", "disk"}, {"net-mbps", "net-sustain-mbps"});
  // The upper bound is 366 * 24 * 60 = 527040 minutes, for the window and the cooldown alike.
  set.within("net-sustain-mins", 0, kMaxAlertMinutes);
  set.within("net-sustain-cooldown-mins", 0, kMaxAlertMinutes);
  auto selector = readNodeWord(app.err, set, Words(words.begin() + 1, words.end()),
                               "usage: tarvik cluster alert set [name-or-id] [--cpu ...]\n");
  if (!selector) return 2;
  const AlertSetOptions options = givenAlertOptions(set, flags);
  // The change is made on the policy the service passes in, not on a copy fetched earlier by this
  // command. Fields without a given option are therefore carried over from that policy.
  auto node = service.EditAlertPolicy(
      *selector, [&](cluster::AlertPolicy& p) { p = applyAlertOptions(p, options); });
  if (!node) return printFailure(app.err, "alert set", node.error());
  // Text output ends here; what follows builds an object with the cluster name and the stored
  // policy.
  if (!json) {
    printUpdatedPolicy(app.out, node->name, node->alerts);
    return 0;
  }
  base::JsonWriter w({.indent = "  "});
  w.beginObject();
  base::json::writeMember(w, "cluster", node->name);
  w.key("policy");
  cluster::writeJson(w, node->alerts);
  w.endObject();
  return writeJSONTextOrReport(app.out, app.err, "alert set", w) ? 0 : 1;
}

}  // namespace

// Runs in one of two modes. With --once or JSON it fetches stats one time and returns; otherwise
// it hands over to the live monitor. The interval, interface and threshold options matter only to
// the monitor.
int App::runClusterStats(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster stats", err);
  auto& once = set.toggle("once", false, "Print one snapshot and exit");
  auto& interval = set.duration("interval", std::chrono::seconds(2), "Refresh interval for interactive mode");
  auto& iface = set.text("iface", "", "Initial network interface for monitor view");
  auto& cpu = set.real("cpu-warn", 0, "Override CPU warning threshold percent");
  auto& ram = set.real("ram-warn", 0, "Override RAM warning threshold percent");
  auto& swap = set.real("swap-warn", 0, "Override swap warning threshold percent");
  auto& disk = set.real("disk-warn", 0, "Override disk warning threshold percent");
  auto& net = set.real("net-warn-mbps", 0, "Override network warning threshold Mbps");
  boundThresholds(set, {"cpu-warn", "ram-warn", "swap-warn", "disk-warn"}, {"net-warn-mbps"});
  auto selector = readNodeWord(err, set, words, "usage: tarvik cluster stats [name-or-id]\n");
  if (!selector) return 2;
  // A line that takes snapshots only reads a stats command without --once
  // as one; --once=false it refuses like every line that cannot open the
  // live view.
  if (force_stats_once && !set.was("once")) once = true;
  // JSON output is a snapshot too, so only a line that would open the live view can be refused
  // here.
  if (!once && !json && refusedOn("cluster stats", "--once=false")) return 2;
  // Loaded before the modes part, so a failure returns 1 for a snapshot as well, before any stats
  // are fetched.
  auto policy = service.GetAlertPolicy(*selector);
  if (!policy) {
    // The short message is kept for a line without a selector. If a cluster was named, the full
    // error is printed.
    if (selector->empty() && base::is(policy.error(), cluster::ErrNoActiveClusterSelected)) {
      err << "no active cluster\n";
    } else {
      err << "load alert policy: " << policy.error().message() << "\n";
    }
    return 1;
  }
  if (once || json) {
    // The limit covers this single fetch; the live monitor is not given this context.
    auto ctx = base::Context::withTimeout(ambientContext(), std::chrono::seconds(12));
    auto stats = service.AgentStatsTyped(ctx, *selector);
    if (!stats) {
      return printFailure(err, "cluster stats", stats.error());
    }
    // JSON wins when --once is given as well.
    if (json) {
      if (!writeJSONOrReport(out, err, "cluster stats", *stats)) return 1;
    } else {
      printStatsSnapshot(out, *stats);
    }
    return 0;
  }
  // With a stored CPU threshold of 80, --cpu-warn 90 makes it 90, while leaving the option out
  // keeps 80.
  replaceIfPositive(policy->cpu_warn_percent, cpu);
  replaceIfPositive(policy->ram_warn_percent, ram);
  replaceIfPositive(policy->swap_warn_percent, swap);
  replaceIfPositive(policy->disk_warn_percent, disk);
  replaceIfPositive(policy->net_warn_mbps, net);
  // Takes the policy after the overrides above; built any earlier, it would hold the stored
  // thresholds.
  monitorOptions options{interval, std::string(base::trimSpace(iface)), *policy, "overview"};
  return runClusterMonitor(service, *selector, options);
}

int App::runClusterAlert(cluster::Service& service, const Words& words, bool json) {
  if (auto code =
          familyUsage(out, err, words, "usage: tarvik cluster alert <show|set> [name-or-id]\n"))
    return *code;
  // Needs at least one word, as front() has no meaning on an empty list. The returned word picks
  // the handler, and each handler drops the first word again before parsing.
  const auto gated = gatedWord("cluster alert", words.front());
  if (!gated) return 2;
  if (*gated == "show") return alertShow(*this, service, words, json);
  if (*gated == "set") return alertSet(*this, service, words, json);
  err << "unknown alert subcommand " << base::quote(words.front()) << "\n";
  return 2;
}

}  // namespace tarvik::cli

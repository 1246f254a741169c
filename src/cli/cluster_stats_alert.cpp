#include <fmt/format.h>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stats_text.h"

namespace tarvik::cli {
namespace {

// The node selector: taken from the front of the words, or else the one
// positional word left after the options. Nothing when the words are off.
std::optional<std::string> resolveSelector(const std::string& front, const Words& positional) {
  if (positional.empty()) return front;
  if (!front.empty() || positional.size() > 1) return std::nullopt;
  return positional.front();
}

std::string joinedOrDash(const cluster::StringList& list) {
  if (list.empty()) return "-";
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string sustainSummary(const cluster::AlertPolicy& p) {
  std::string iface(base::trimSpace(p.net_sustain_iface));
  return fmt::format("enabled (iface={} threshold={} Mbps window={} min cooldown={} min)",
                     iface.empty() ? "(filtered)" : iface, fixed(p.net_sustain_mbps, 1), p.net_sustain_minutes,
                     p.net_sustain_cooldown_mins);
}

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
  if (p.net_sustain_enabled) {
    out << colorLabel("Net sustain:") << " " << sustainSummary(p) << "\n";
    out << colorLabel("Net filter: ") << " " << filterSummary(p) << "\n";
  } else {
    out << colorLabel("Net sustain:") << " disabled\n";
  }
}

void replaceIfPositive(double& slot, double value) {
  if (value > 0) slot = value;
}

}  // namespace

int App::runClusterStats(cluster::Service& service, const Words& words, bool json) {
  auto [front, rest] = splitLeadingSelector(words);
  OptionSet set("cluster stats", err);
  auto& once = set.toggle("once", false, "Print one snapshot and exit");
  auto& interval = set.duration("interval", std::chrono::seconds(2), "Refresh interval for interactive mode");
  auto& iface = set.text("iface", "", "Initial network interface for monitor view");
  auto& cpu = set.real("cpu-warn", 0, "Override CPU warning threshold percent");
  auto& ram = set.real("ram-warn", 0, "Override RAM warning threshold percent");
  auto& swap = set.real("swap-warn", 0, "Override swap warning threshold percent");
  auto& disk = set.real("disk-warn", 0, "Override disk warning threshold percent");
  auto& net = set.real("net-warn-mbps", 0, "Override network warning threshold Mbps");
  if (!set.parse(rest).ok()) return 2;
  auto selector = resolveSelector(front, set.args());
  if (!selector) {
    err << "usage: tarvik cluster stats [name-or-id]\n";
    return 2;
  }
  auto policy = service.GetAlertPolicy(*selector);
  if (!policy) {
    if (selector->empty() && base::is(policy.error(), cluster::ErrNoActiveClusterSelected)) {
      err << "no active cluster\n";
    } else {
      err << "load alert policy: " << policy.error().message() << "\n";
    }
    return 1;
  }
  if (once || json) {
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(12));
    auto stats = service.AgentStatsTyped(ctx, *selector);
    if (!stats) {
      return printFailure(err, "cluster stats", stats.error());
    }
    if (json) {
      if (!writeJSONOrReport(out, err, "cluster stats", *stats)) return 1;
    } else {
      printStatsSnapshot(out, *stats);
    }
    return 0;
  }
  replaceIfPositive(policy->cpu_warn_percent, cpu);
  replaceIfPositive(policy->ram_warn_percent, ram);
  replaceIfPositive(policy->swap_warn_percent, swap);
  replaceIfPositive(policy->disk_warn_percent, disk);
  replaceIfPositive(policy->net_warn_mbps, net);
  monitorOptions options{interval, std::string(base::trimSpace(iface)), *policy, "overview"};
  return runClusterMonitor(service, *selector, options);
}

int App::runClusterAlert(cluster::Service& service, const Words& words, bool json) {
  if (words.empty()) {
    err << "usage: tarvik cluster alert <show|set> [name-or-id]\n";
    return 2;
  }
  const std::string& sub = words.front();
  if (sub == "show") {
    std::string selector = words.size() > 1 ? words[1] : "";
    auto policy = service.GetAlertPolicy(selector);
    if (!policy) {
      return printFailure(err, "alert show", policy.error());
    }
    if (json) {
      if (!writeJSONOrReport(out, err, "alert show", *policy)) return 1;
    } else {
      printPolicy(out, *policy);
    }
    return 0;
  }
  if (sub != "set") {
    err << "unknown alert subcommand " << base::quote(sub) << "\n";
    return 2;
  }
  auto [front, rest] = splitLeadingSelector(Words(words.begin() + 1, words.end()));
  OptionSet set("cluster alert set", err);
  auto& cpu = set.real("cpu", 0, "CPU warning threshold percent");
  auto& ram = set.real("ram", 0, "RAM warning threshold percent");
  auto& swap = set.real("swap", 0, "Swap warning threshold percent");
  auto& disk = set.real("disk", 0, "Disk warning threshold percent");
  auto& net = set.real("net-mbps", 0, "Network warning threshold Mbps");
  auto& sustain = set.toggle("net-sustain-enabled", false, "Enable sustained network threshold alert");
  auto& sustain_iface =
      set.text("net-sustain-iface", "", "Interface name for sustained network alert (default: auto)");
  auto& include = set.text("net-sustain-include", "",
                           "CSV substring filter: monitor only matching interfaces (e.g. net0,vm)");
  auto& exclude = set.text("net-sustain-exclude", "", "CSV substring filter: skip matching interfaces");
  auto& sustain_mbps = set.real("net-sustain-mbps", 0, "Sustained network threshold Mbps");
  auto& sustain_mins = set.integer("net-sustain-mins", 0, "Sustained network evaluation window in minutes");
  auto& cooldown = set.integer("net-sustain-cooldown-mins", 0, "Cooldown between sustained network notifications");
  if (!set.parse(rest).ok()) return 2;
  auto selector = resolveSelector(front, set.args());
  if (!selector) {
    err << "usage: tarvik cluster alert set [name-or-id] [--cpu ...]\n";
    return 2;
  }
  auto current = service.GetAlertPolicy(*selector);
  if (!current) {
    return printFailure(err, "alert set", current.error());
  }
  cluster::AlertPolicy p = *current;
  replaceIfPositive(p.cpu_warn_percent, cpu);
  replaceIfPositive(p.ram_warn_percent, ram);
  replaceIfPositive(p.swap_warn_percent, swap);
  replaceIfPositive(p.disk_warn_percent, disk);
  replaceIfPositive(p.net_warn_mbps, net);
  // Every sustained-rule option that was given switches the rule on, unless
  // the switch itself was given too and says otherwise.
  bool touched = false;
  set.visit([&](const Option& o) {
    if (o.name == "net-sustain-iface") {
      p.net_sustain_iface = std::string(base::trimSpace(sustain_iface));
    } else if (o.name == "net-sustain-include") {
      p.net_sustain_include = parseTagsCSV(include);
    } else if (o.name == "net-sustain-exclude") {
      p.net_sustain_exclude = parseTagsCSV(exclude);
    } else if (o.name == "net-sustain-mbps") {
      replaceIfPositive(p.net_sustain_mbps, sustain_mbps);
    } else if (o.name == "net-sustain-mins") {
      if (sustain_mins > 0) p.net_sustain_minutes = sustain_mins;
    } else if (o.name == "net-sustain-cooldown-mins") {
      if (cooldown > 0) p.net_sustain_cooldown_mins = cooldown;
    } else {
      return;
    }
    touched = true;
  });
  if (set.was("net-sustain-enabled")) {
    p.net_sustain_enabled = sustain;
  } else if (touched) {
    p.net_sustain_enabled = true;
  }
  auto node = service.SetAlertPolicy(*selector, p);
  if (!node) {
    return printFailure(err, "alert set", node.error());
  }
  const cluster::AlertPolicy& stored = node->alerts;
  if (json) {
    base::JsonWriter w({.indent = "  "});
    w.beginObject();
    base::json::writeMember(w, "cluster", node->name);
    w.key("policy");
    cluster::writeJson(w, stored);
    w.endObject();
    return writeJSONTextOrReport(out, err, "alert set", w) ? 0 : 1;
  }
  out << "Updated alerts for " << base::quote(node->name) << "\n";
  out << "CPU " << fixed(stored.cpu_warn_percent, 1) << "%, RAM " << fixed(stored.ram_warn_percent, 1)
      << "%, Swap " << fixed(stored.swap_warn_percent, 1) << "%, Disk " << fixed(stored.disk_warn_percent, 1)
      << "%, Net " << fixed(stored.net_warn_mbps, 1) << " Mbps\n";
  if (stored.net_sustain_enabled) {
    out << "Net sustain: " << sustainSummary(stored) << "\n";
    out << "Net filter: " << filterSummary(stored) << "\n";
  } else {
    out << "Net sustain: disabled\n";
  }
  return 0;
}

}  // namespace tarvik::cli

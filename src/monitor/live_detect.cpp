/*
 * Decides whether a split console line asks for the live plugin view, and builds the command that
 * view repeats. The live options are taken out first; the remaining words pass through the
 * selector parser and then split into action and parameters. A line that fails a test on the way
 * gives a default result, with live false.
 */
#include <algorithm>

#include "base/text.h"
#include "cli/command_exec.h"
#include "monitor/live_plugin.h"

namespace tarvik::monitor {

namespace {

// Text that does not parse leaves the interval as it was: the default or an earlier option's
// value.
void readInterval(std::string_view text, base::Duration& interval) {
  if (auto d = base::parseDuration(base::trimSpace(text))) interval = *d;
}

}  // namespace

bool isPluginTool(std::string_view t) {
  return t == "bird" || t == "frr" || t == "kvm" || t == "lxc" || t == "lxd";
}

std::string LivePluginCommand::display() const {
  std::string out = tool;
  if (!action.empty()) out += " " + action;
  for (const auto& p : params) out += " " + p;
  if (!selector.empty()) out += " (@" + selector + ")";
  return out;
}

LiveDetection detectLivePluginInvocation(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  LivePluginCommand command{.tool = base::toLower(base::trimSpace(words[0]))};
  if (!isPluginTool(command.tool)) return {};
  bool live = false;
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = base::trimSpace(words[i]);
    if (w == "--live" || w == "-L") {
      live = true;
    } else if (w == "--interval") {
      if (i + 1 < words.size()) readInterval(words[++i], command.interval);
    } else if (w.size() > 10 && w.starts_with("--interval=")) {
      readInterval(w.substr(11), command.interval);
    } else {
      kept.push_back(words[i]);
    }
  }
  if (!live) return {};
  auto parsed = cli::parseClusterSelectorArg(kept);
  if (!parsed) return {};
  command.selector = parsed->selector;
  auto& rest = parsed->words;
  if (!rest.empty()) command.action = base::toLower(base::trimSpace(rest[0]));
  if (command.action.empty())
    command.action = command.tool == "bird" || command.tool == "frr" ? "status" : "list";
  if (!rest.empty()) command.params.assign(rest.begin() + 1, rest.end());
  // Tested after the selector is removed, so a selector between the two words does not hide "kvm
  // top".
  if (command.tool == "kvm" && command.action == "top") return {};
  // Raises short intervals only: 100 ms becomes 500 ms, while 10 s stays.
  command.interval = std::max<base::Duration>(command.interval, kLiveMinInterval);
  return {.live = true, .command = std::move(command)};
}

}  // namespace tarvik::monitor

/*
 * Reads a chat message into a BotUsageRequest, or into nothing when its command word is not one of
 * the four. The words after the command are gone through twice: the first pass only finds out
 * whether an option names the interface, the second fills the fields. When a range or an interface
 * option comes up more than once, the last one stands. The range text leaves here unchecked.
 */
#include "bot/usage_request.h"

#include <span>

#include "base/text.h"
#include "bot/chat_text.h"
#include "history/range.h"

namespace tarvik::bot {

std::string_view defaultBotRange(std::string_view command) {
  if (command == "p95") return "30d";
  if (command == "traffic") return "1h";
  if (command == "graph") return "1d";
  return "live";
}

namespace {

// "--name" or "-name": the terminal's option set takes one dash or two.
bool isOption(std::string_view w, std::string_view name) {
  // Two dashes are tested first: such a word also starts with one dash, and the shorter cut would
  // leave "-iface", which matches no name.
  if (w.starts_with("--")) {
    w.remove_prefix(2);
  } else if (w.starts_with("-")) {
    w.remove_prefix(1);
  } else {
    return false;
  }
  return w == name;
}

// The value of "--name=X" or "-name=X".
std::optional<std::string_view> inlineValue(std::string_view w, std::string_view name) {
  for (std::string_view dashes : {"--", "-"}) {
    if (w.starts_with(dashes) && w.substr(dashes.size()).starts_with(name) &&
        w.substr(dashes.size() + name.size()).starts_with("=")) {
      // For "--iface=eth0" this skips 2 + 5 + 1 characters and leaves "eth0". "--iface=" gives an
      // empty value, which differs from no match.
      return w.substr(dashes.size() + name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BotUsageRequest> parseBotUsageCommand(std::string_view text) {
  auto words = splitChatWords(text);
  if (words.empty()) return std::nullopt;
  std::size_t at = 0;
  if (words.size() > 1 && base::equalFold(words.front(), "cluster")) at = 1;
  BotUsageRequest req;
  req.command = base::toLower(words[at]);
  if (req.command != "usage" && req.command != "traffic" && req.command != "graph" &&
      req.command != "p95") {
    return std::nullopt;
  }
  req.range_text = defaultBotRange(req.command);
  const bool p95 = req.command == "p95";
  const auto rest = std::span(words).subspan(at + 1);
  // With the interface named by its option, a free word names the node,
  // as on the terminal.
  bool named_iface = false;
  // Has to run before the main loop because the option may come after the node: in "p95 web1
  // --iface eth0", web1 would otherwise be taken as the interface.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (auto v = inlineValue(rest[i], "iface"); v && !base::trimSpace(*v).empty()) named_iface = true;
    if (isOption(rest[i], "iface") && i + 1 < rest.size()) named_iface = true;
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    std::string_view w = rest[i];
    const bool has_next = i + 1 < rest.size();
    if (auto v = inlineValue(w, "iface")) {
      req.iface = base::trimSpace(*v);
    } else if (auto r = inlineValue(w, "range")) {
      req.range_text = *r;
    } else if (isOption(w, "iface") && has_next) {
      // Moving i past the value keeps that word from being read again as a range or a node.
      req.iface = base::trimSpace(rest[++i]);
    } else if (isOption(w, "range") && has_next) {
      req.range_text = rest[++i];
    } else if (auto range = history::ParseRangeShortcut(w)) {
      req.range_text = range->word;
    } else if (!req.node.empty()) {
      continue;
    } else if (p95 && req.iface.empty() && !named_iface && !w.starts_with("-")) {
      // So "p95 eth0 web1" sets the interface to eth0 here, and web1 falls to the branch below as
      // the node.
      req.iface = w;
    } else {
      req.node = w;
    }
  }
  return req;
}

}  // namespace tarvik::bot

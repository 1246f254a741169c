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
  for (std::string_view w : std::span(words).subspan(at + 1)) {
    if (w.starts_with("--iface=")) {
      req.iface = base::trimSpace(w.substr(8));
    } else if (w.starts_with("--range=")) {
      req.range_text = w.substr(8);
    } else if (auto range = history::ParseRangeShortcut(w)) {
      req.range_text = range->word;
    } else if (!req.node.empty()) {
      continue;
    } else if (p95 && req.iface.empty() && !w.starts_with("-")) {
      req.iface = w;
    } else {
      req.node = w;
    }
  }
  return req;
}

}  // namespace tarvik::bot

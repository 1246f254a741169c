// What a chat message asks of the four replies the worker answers itself
// (usage, traffic, graph, p95): the command word, the node, the interface
// and the range text, read from the message's words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::bot {

struct BotUsageRequest {
  std::string command;  // "usage", "traffic", "graph" or "p95"
  std::string node;     // "" for the active node
  std::string iface;    // p95 only
  // A canonical range word, or the text of "--range=" as given (the
  // handler checks it).
  std::string range_text;

  bool operator==(const BotUsageRequest&) const = default;
};

// "30d" for p95, "1h" for traffic, "1d" for graph, "live" for usage.
[[nodiscard]] std::string_view defaultBotRange(std::string_view command);

// Nothing when the text is not one of the four commands. A leading
// "cluster" (any case) is dropped when more words follow; the command word
// is compared lower-cased. Then, word by word, as the terminal's option set
// reads them (one dash or two, before or after the node): "--iface=X",
// "--range=X", "--iface X" and "--range X" set those; a range word (matched with case) sets its canonical form; the
// first free word names the node, except for p95 without a named interface,
// where it names the interface unless it begins with "-" and the next one
// names the node;
// later free words are ignored.
[[nodiscard]] std::optional<BotUsageRequest> parseBotUsageCommand(std::string_view text);

}  // namespace tarvik::bot

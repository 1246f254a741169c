// A chat message's text, any bytes, through what the bot reads of it and
// what it answers with: the command it asks for, the usage requests, the
// reply's header and the reply messages cut for the service. No reply
// message is over the service's 4,096 bytes, no piece over its limit, and
// the header is at most 200 bytes; pieces of valid UTF-8 stay valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "bot/chat_text.h"
#include "bot/usage_request.h"
#include "fuzz_check.h"

namespace bot = tarvik::bot;
using tarvik::base::validUtf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece limit; the rest is the message.
  const std::size_t limit = 200 + std::size_t{data[0]} * 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool valid = validUtf8(text);

  const std::string command = bot::normalizeTelegramCommand(text);
  if (auto request = bot::parseBotUsageCommand(command)) {
    FUZZ_CHECK(request->command == "usage" || request->command == "traffic" ||
               request->command == "graph" || request->command == "p95");
  }
  (void)bot::splitChatWords(text);

  const std::string header = bot::commandForHeader(text);
  FUZZ_CHECK(header.size() <= 200);
  if (valid) FUZZ_CHECK(validUtf8(header));

  for (const auto& piece : bot::splitTelegramText(text, limit)) {
    FUZZ_CHECK(piece.size() <= std::max<std::size_t>(limit, 256));
    if (valid) FUZZ_CHECK(validUtf8(piece));
  }
  for (const auto& message : bot::formatBotCommandReplyHTML(text, text, static_cast<int>(data[0]) - 128)) {
    FUZZ_CHECK(message.size() <= 4096);
    FUZZ_CHECK(validUtf8(message));
  }
  return 0;
}

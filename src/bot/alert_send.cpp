/*
 * Sends one HTML alert to a list of chats, carrying on past a failed send, and prepares node text
 * to stand inside such a message.
 */
#include "bot/alert_send.h"

#include "base/sanitize.h"

namespace tarvik::bot {

AlertSink sendToUsers(const base::Context& ctx, TelegramClient& client,
                      const std::vector<std::int64_t>& user_ids, LineLog& log) {
  return [&ctx, &client, &user_ids, &log](const std::string& html) {
    bool delivered = false;
    for (std::int64_t id : user_ids) {
      if (auto st = client.sendHTML(ctx, id, html); !st) {
        log.line(st.error().message());
      } else {
        delivered = true;
      }
    }
    return delivered;
  };
}

std::string alertText(std::string_view text) {
  // Escaping comes last, so the entities it makes reach the message untouched.
  return htmlEscapeTelegram(base::sanitizeNodeText(text, {.keep_sgr = false}));
}

}  // namespace tarvik::bot

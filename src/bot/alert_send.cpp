#include "bot/alert_send.h"

#include "base/sanitize.h"

namespace tarvik::bot {

AlertSink sendToUsers(const base::Context& ctx, TelegramClient& client,
                      const std::vector<std::int64_t>& user_ids) {
  return [&ctx, &client, &user_ids](const std::string& html) {
    for (std::int64_t id : user_ids) (void)client.sendHTML(ctx, id, html);
  };
}

std::string alertText(std::string_view text) {
  return htmlEscapeTelegram(base::sanitizeNodeText(text, {.keep_sgr = false}));
}

}  // namespace tarvik::bot

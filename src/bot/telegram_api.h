// The three Bot API calls the worker makes (getUpdates, sendMessage,
// sendPhoto) and the escaping of text for HTML messages.
//
// Every call goes to "<base>/bot<token>/<method>". The token is secret:
// no error text of this file carries it (errors name the method, never the
// URL), and callers must not print a request's URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http/client.h"

namespace tarvik::bot {

// A reply of the service that refused the call (an error status, or
// `ok` false), as opposed to a call that got no reply.
inline const base::Error ErrTelegramRefused = base::Error::sentinel("telegram refused the call");

// The most characters a message may hold once its HTML is read; a text of
// at most this many bytes always fits.
inline constexpr std::size_t kTelegramTextLimit = 4096;

struct TgUser {
  std::int64_t id = 0;
  std::string username;
};

struct TgChat {
  std::int64_t id = 0;
};

struct TgMessage {
  std::int64_t message_id = 0;
  TgUser from;  // id 0 when the message has no sender
  TgChat chat;
  std::string text;
};

struct TgUpdate {
  std::int64_t update_id = 0;
  bool has_message = false;
  TgMessage message;
};

// An element of a reply's `result` that does not read as an update (not an
// object, no integer update_id, a field of the wrong type).
struct SkippedUpdate {
  std::optional<std::int64_t> update_id;  // when that much reads
  std::string error;                      // "json: ...", never the element's text
};

struct Updates {
  std::vector<TgUpdate> updates;
  std::vector<SkippedUpdate> skipped;
  std::int64_t next_offset = 0;
};

// One bot's calls: the session (one keep-alive connection), the base
// address and the token. Each call carries a limit of its own (`timeout`,
// 70 s by default) besides the context's.
class TelegramClient {
 public:
  TelegramClient(std::string base, std::string token,
                 std::chrono::milliseconds timeout = std::chrono::seconds(70));

  // Long poll: `offset` is sent only above 0, `poll_seconds` at least 5.
  // The next offset is one past the highest update id at or above `offset`.
  // Errors: "telegram getUpdates: <cause>"; a refusal gives the service's
  // description (or "telegram getUpdates returned ok=false") and carries
  // ErrTelegramRefused.
  [[nodiscard]] base::Result<Updates> getUpdates(const base::Context& ctx, std::int64_t offset,
                                                 int poll_seconds);

  // Confirms to the service every update below `offset` (above 0) with a
  // poll that waits for nothing; the updates it brings are left for a
  // later poll. Errors as getUpdates's.
  [[nodiscard]] base::Status confirmUpdates(const base::Context& ctx, std::int64_t offset);

  // Sends the trimmed text as an HTML message (nothing for a blank text).
  // A reply of 429 is retried once after its retry_after (at most 30 s).
  // Errors: "telegram sendMessage: <cause>", and for a refusal
  // "telegram sendMessage: HTTP <status>: <description>" carrying
  // ErrTelegramRefused.
  [[nodiscard]] base::Status sendHTML(const base::Context& ctx, std::int64_t chat_id,
                                      std::string_view text);

  // Sends a photo with an optional HTML caption as multipart form data.
  // Errors: "telegram sendPhoto: <cause>", and for a status of 300 or more
  // "sendPhoto HTTP <status>: <first 200 bytes of the trimmed body>"
  // carrying ErrTelegramRefused.
  [[nodiscard]] base::Status sendPhoto(const base::Context& ctx, std::int64_t chat_id,
                                       std::string_view file_name, std::string_view image,
                                       std::string_view caption);

 private:
  [[nodiscard]] std::string url(std::string_view method) const;
  [[nodiscard]] base::Result<net::http::Response> call(const base::Context& ctx,
                                                       std::string_view method,
                                                       net::http::Request req);

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  net::http::Session session_;
};

// "&" to "&amp;", "<" to "&lt;", ">" to "&gt;"; everything else unchanged.
[[nodiscard]] std::string htmlEscapeTelegram(std::string_view text);

// The text with every occurrence of the bot's token as "***"; the text as
// it is when the token is blank.
[[nodiscard]] std::string withoutToken(std::string_view text, std::string_view token);

// The query of getUpdates: keys sorted, form-encoded.
[[nodiscard]] std::string getUpdatesQuery(std::int64_t offset, int poll_seconds);
// The query of confirmUpdates: keys sorted, form-encoded.
[[nodiscard]] std::string confirmUpdatesQuery(std::int64_t offset);
// The body of sendMessage: keys sorted, form-encoded.
[[nodiscard]] std::string sendMessageForm(std::int64_t chat_id, std::string_view text);
// Decodes a getUpdates reply body (any status). A reply of `ok` true needs
// a `result` list; an element of it that is no update is passed over into
// `skipped`, and the next offset moves past its update_id as past any other.
[[nodiscard]] base::Result<Updates> decodeUpdates(std::string_view body, std::int64_t offset);

}  // namespace tarvik::bot

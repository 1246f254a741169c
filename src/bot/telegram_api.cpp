/*
 * Speaks the Telegram Bot API over HTTP: builds the queries and bodies, sends them and decodes the
 * replies. Every request passes through TelegramClient::call, which sets the timeout and rewrites
 * transport errors. The token is part of each URL, so those errors go through callError, which
 * cuts the URL and masks the token. Replies in which Telegram declines a request are marked by
 * refused, which sets them apart from network and decoding failures.
 */
#include "bot/telegram_api.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/encoding.h"
#include "base/json_codec.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace tarvik::bot {

namespace json = base::json;

// Declared ahead because the field tables below use these functions, while their definitions use
// the tables in turn.
base::Status readJson(json::Value v, TgUser& out, std::string_view key);
base::Status readJson(json::Value v, TgChat& out, std::string_view key);
base::Status readJson(json::Value v, TgMessage& out, std::string_view key);
void writeJson(base::JsonWriter& w, const TgUser& v);
void writeJson(base::JsonWriter& w, const TgChat& v);
void writeJson(base::JsonWriter& w, const TgMessage& v);

using base::fail;
using base::Result;
using base::Status;
using net::http::queryEscape;

namespace {

// Caps the wait that a reply can ask for, so that one message cannot hold up its sender for long.
constexpr auto kMaxRetryAfter = std::chrono::seconds(30);

// The error of a call without its URL: the HTTP client's text reads
// `Get "<url>": cause`, and the URL holds the token.
base::Error callError(std::string_view method, const base::Error& err, std::string_view token,
                      std::string_view url = {}) {
  std::string cause = err.message();
  if (!url.empty()) {
    const std::string quoted = "\"" + std::string(url) + "\": ";
    // Keeps what follows the quoted URL: `Get "<url>": timed out` becomes "timed out". If the text
    // has another form it stays whole, and the masking below still applies.
    if (auto at = cause.find(quoted); at != std::string::npos) cause = cause.substr(at + quoted.size());
  }
  // Whatever reported the failure, the token never leaves here.
  base::Error out("telegram " + std::string(method) + ": " + withoutToken(cause, token));
  // Links the original error to the new one, so callers can still test for its kind after the text
  // has changed.
  out.alsoIs(err);
  return out;
}

}  // namespace

std::string withoutToken(std::string_view text, std::string_view token) {
  std::string out(text);
  // An empty token would match at every position and the loop would not end.
  if (token.empty()) return out;
  // The search resumes after the three asterisks just written, so it does not scan its own
  // replacement.
  for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at + 3)) {
    out.replace(at, token.size(), "***");
  }
  return out;
}

namespace {

base::Error refused(std::string message) {
  base::Error e(std::move(message));
  e.alsoIs(ErrTelegramRefused);
  return e;
}

struct Refusal {
  std::string description;
  std::int64_t retry_after = 0;
};

// Works for any body: one that is not JSON, or lacks these fields, gives an empty description and
// a retry_after of 0.
Refusal readRefusal(std::string_view body) {
  Refusal r;
  simdjson::dom::parser parser;
  auto doc = base::json::parse(parser, body);
  if (!doc) return r;
  std::string_view text;
  if ((*doc)["description"].get_string().get(text) == simdjson::SUCCESS) {
    // Copied because the view points into the parser's memory, which ends with this function.
    r.description = std::string(base::trimSpace(text));
  }
  std::int64_t after = 0;
  if ((*doc)["parameters"]["retry_after"].get_int64().get(after) == simdjson::SUCCESS) r.retry_after = after;
  return r;
}

// The value goes in unescaped; this is sound as long as the boundary does not occur inside it.
std::string formPart(std::string_view boundary, std::string_view name, std::string_view value) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

// A file name as a quoted form-data parameter: quotes and line breaks
// cannot end the header early.
std::string quotedFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    // Line breaks are dropped, while quotes and backslashes are kept behind a backslash: a"b
    // becomes a\"b.
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

constexpr auto kUserFields = std::to_array<json::Field<TgUser>>({
    json::field<&TgUser::id>("id"),
    json::field<&TgUser::username>("username"),
});
constexpr auto kChatFields = std::to_array<json::Field<TgChat>>({json::field<&TgChat::id>("id")});
constexpr auto kMessageFields = std::to_array<json::Field<TgMessage>>({
    json::field<&TgMessage::message_id>("message_id"),
    json::field<&TgMessage::from>("from"),
    json::field<&TgMessage::chat>("chat"),
    json::field<&TgMessage::text>("text"),
});
// The message is there when the key holds a value other than null.
constexpr json::Field<TgUpdate> kMessageField{
    .key = "message",
    .omit_empty = true,
    .read = [](json::Value v, TgUpdate& u, std::string_view key) -> Status {
      if (v.is_null()) return {};
      // Set before the message is read. If the message then fails to decode, the whole update
      // fails with it and ends up in `skipped`.
      u.has_message = true;
      return readJson(v, u.message, key);
    },
    .write = [](base::JsonWriter& w, const TgUpdate& u) { writeJson(w, u.message); },
    .empty = [](const TgUpdate& u) { return !u.has_message; },
};
constexpr auto kUpdateFields = std::to_array<json::Field<TgUpdate>>({
    json::field<&TgUpdate::update_id>("update_id"),
    kMessageField,
});

// The update_id of an element, read on its own: a field of the wrong type
// before it must not hide it.
struct UpdateID {
  std::int64_t value = 0;
  bool present = false;
};
constexpr auto kUpdateIDFields = std::to_array<json::Field<UpdateID>>({{
    .key = "update_id",
    .omit_empty = false,
    .read = [](json::Value v, UpdateID& id, std::string_view key) -> Status {
      if (v.is_null()) return {};
      id.present = true;
      return json::readJson(v, id.value, key);
    },
    .write = [](base::JsonWriter& w, const UpdateID& id) { w.integer(id.value); },
    .empty = [](const UpdateID& id) { return !id.present; },
}});

// One element of `result`, and its update_id when that much reads.
Status readUpdate(json::Value v, TgUpdate& u, std::optional<std::int64_t>& id) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) {
    return fail(json::typeError(v, "result", "update"));
  }
  UpdateID probe;
  if (auto st = json::readObject(v, probe, kUpdateIDFields, ""); !st) return st;
  if (!probe.present) return fail("json: update without a numeric update_id");
  id = probe.value;
  return json::readObject(v, u, kUpdateFields, "");
}

// Sets `out` when the value has that type; leaves it alone otherwise.
template <class T, class R>
void readIf(R&& result, T& out) {
  // Read into a local first, so a failed read cannot disturb the default that `out` holds.
  T value{};
  if (std::forward<R>(result).get(value) == simdjson::SUCCESS) out = value;
}

}  // namespace

Status readJson(json::Value v, TgUser& out, std::string_view key) {
  return json::readObject(v, out, kUserFields, key);
}
Status readJson(json::Value v, TgChat& out, std::string_view key) {
  return json::readObject(v, out, kChatFields, key);
}
Status readJson(json::Value v, TgMessage& out, std::string_view key) {
  return json::readObject(v, out, kMessageFields, key);
}
void writeJson(base::JsonWriter& w, const TgUser& v) { json::writeObject(w, v, kUserFields); }
void writeJson(base::JsonWriter& w, const TgChat& v) { json::writeObject(w, v, kChatFields); }
void writeJson(base::JsonWriter& w, const TgMessage& v) { json::writeObject(w, v, kMessageFields); }

// Replaces the three characters that Telegram's HTML mode reserves in text; quotes stay as they
// are, so the result is not meant for attribute values. A single pass keeps the "&" of a new
// entity from being escaped again.
std::string htmlEscapeTelegram(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string getUpdatesQuery(std::int64_t offset, int poll_seconds) {
  std::string q = "allowed_updates=" + queryEscape("[\"message\"]");
  // An offset of 0 means none is known yet and is left out, so Telegram starts with the earliest
  // unconfirmed update.
  if (offset > 0) q += "&offset=" + std::to_string(offset);
  // At least 5 seconds of long polling, so a setting of 0 does not turn the worker into a tight
  // request loop.
  q += "&timeout=" + std::to_string(std::max(poll_seconds, 5));
  return q;
}

// Asking with an offset is what confirms all updates below it. The limit of 1 and the timeout of 0
// keep the reply small and immediate.
std::string confirmUpdatesQuery(std::int64_t offset) {
  return "allowed_updates=" + queryEscape("[\"message\"]") + "&limit=1&offset=" +
         std::to_string(offset) + "&timeout=0";
}

std::string sendMessageForm(std::int64_t chat_id, std::string_view text) {
  // The text must be escaped for the form as well: a plain "&" in it would end the field, and
  // every HTML entity contains one.
  return "chat_id=" + std::to_string(chat_id) + "&disable_web_page_preview=true&parse_mode=HTML&text=" +
         queryEscape(text);
}

// One bad element does not fail the batch: it goes to `skipped` with its error and the others are
// kept. An error is returned only when the reply as a whole is unusable, which includes ok being
// missing or false.
Result<Updates> decodeUpdates(std::string_view body, std::int64_t offset) {
  simdjson::dom::parser parser;
  auto doc = base::json::parse(parser, body);
  if (!doc) return fail(doc.error());
  simdjson::dom::object root;
  if (doc->get_object().get(root) != simdjson::SUCCESS) return fail("json: reply is not an object");
  bool ok = false;
  readIf(root["ok"].get_bool(), ok);
  if (!ok) {
    std::string_view description;
    readIf(root["description"].get_string(), description);
    description = base::trimSpace(description);
    return fail(refused(description.empty() ? "telegram getUpdates returned ok=false" : std::string(description)));
  }
  // Starts at the caller's offset, so an empty list leaves it unchanged and lower ids cannot move
  // it back.
  Updates out{.updates = {}, .skipped = {}, .next_offset = offset};
  json::Value listed;
  if (root["result"].get(listed) != simdjson::SUCCESS || listed.is_null()) {
    return fail("json: reply without a result list");
  }
  simdjson::dom::array result;
  if (listed.get_array().get(result) != simdjson::SUCCESS) {
    return fail(json::typeError(listed, "result", "list"));
  }
  for (auto item : result) {
    TgUpdate u;
    std::optional<std::int64_t> id;
    if (auto st = readUpdate(item, u, id); !st) {
      out.skipped.push_back({.update_id = id, .error = st.error().message()});
    } else {
      out.updates.push_back(std::move(u));
    }
    // The largest id a reply can carry has no next one: the offset stays on it.
    if (id && *id >= out.next_offset) {
      out.next_offset = *id == std::numeric_limits<std::int64_t>::max() ? *id : *id + 1;
    }
  }
  return out;
}

TelegramClient::TelegramClient(std::string base, std::string token, std::chrono::milliseconds timeout)
    : base_(std::move(base)), token_(std::move(token)), timeout_(timeout) {}

std::string TelegramClient::url(std::string_view method) const {
  return base_ + "/bot" + token_ + "/" + std::string(method);
}

Result<net::http::Response> TelegramClient::call(const base::Context& ctx, std::string_view method,
                                                 net::http::Request req) {
  // The one timeout covers long polls as well, so it has to be longer than the poll time asked
  // for.
  req.timeout = timeout_;
  auto resp = session_.perform(ctx, req);
  if (!resp) return fail(callError(method, resp.error(), token_, req.url));
  return resp;
}

Result<Updates> TelegramClient::getUpdates(const base::Context& ctx, std::int64_t offset, int poll_seconds) {
  net::http::Request req;
  req.url = url("getUpdates") + "?" + getUpdatesQuery(offset, poll_seconds);
  auto resp = call(ctx, "getUpdates", std::move(req));
  // Already rewritten by call; a second callError would repeat the prefix. The decoding error
  // below has not been through it yet.
  if (!resp) return fail(resp.error());
  auto decoded = decodeUpdates(resp->body, offset);
  if (!decoded) return fail(callError("getUpdates", decoded.error(), token_));
  return decoded;
}

Status TelegramClient::confirmUpdates(const base::Context& ctx, std::int64_t offset) {
  net::http::Request req;
  req.url = url("getUpdates") + "?" + confirmUpdatesQuery(offset);
  auto resp = call(ctx, "getUpdates", std::move(req));
  if (!resp) return fail(resp.error());
  // The HTTP status is not looked at, because the reply's ok field tells whether the offset was
  // accepted. Updates in the reply are ignored here and stay unconfirmed, so the next getUpdates
  // returns them.
  if (auto decoded = decodeUpdates(resp->body, offset); !decoded) {
    return fail(callError("getUpdates", decoded.error(), token_));
  }
  return {};
}

Status TelegramClient::sendHTML(const base::Context& ctx, std::int64_t chat_id, std::string_view text) {
  text = base::trimSpace(text);
  // Blank text counts as sent, without a request.
  if (text.empty()) return {};
  net::http::Request req;
  req.method = "POST";
  req.url = url("sendMessage");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = sendMessageForm(chat_id, text);
  for (int attempt = 0;; ++attempt) {
    // Passes a copy of the request, so the body is still there for a second attempt.
    auto resp = call(ctx, "sendMessage", req);
    if (!resp) return fail(resp.error());
    if (resp->status < 300) return {};
    Refusal r = readRefusal(resp->body);
    // Rate limiting is retried once; a second 429 is returned as a refusal. The wait is held
    // between 1 and 30 seconds: a retry_after of 0 waits 1, 12 waits 12 and 45 waits 30.
    if (resp->status == 429 && attempt == 0) {
      auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(std::max<std::int64_t>(r.retry_after, 1)),
                                                 kMaxRetryAfter);
      // The wait ends early when the context does, and the context's own error is then reported.
      if (!ctx.sleepFor(wait)) return fail(callError("sendMessage", *ctx.err(), token_));
      continue;
    }
    std::string message = "telegram sendMessage: HTTP " + std::to_string(resp->status);
    if (!r.description.empty()) message += ": " + r.description;
    return fail(refused(std::move(message)));
  }
}

Status TelegramClient::sendPhoto(const base::Context& ctx, std::int64_t chat_id, std::string_view file_name,
                                 std::string_view image, std::string_view caption) {
  auto random = crypto::randomBytes(16);
  if (!random) return fail(callError("sendPhoto", random.error(), token_));
  // 16 random bytes make 32 hex characters, so a boundary that also occurs in the image or caption
  // is practically impossible.
  const std::string boundary = base::hexEncode(crypto::asText(*random));
  std::string body = formPart(boundary, "chat_id", std::to_string(chat_id));
  if (!caption.empty()) {
    body += formPart(boundary, "caption", caption);
    body += formPart(boundary, "parse_mode", "HTML");
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"" +
          quotedFileName(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Appended by length, so zero bytes in the image are kept.
  body.append(image);
  body += "\r\n--" + boundary + "--\r\n";
  net::http::Request req;
  req.method = "POST";
  req.url = url("sendPhoto");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
  auto resp = call(ctx, "sendPhoto", std::move(req));
  if (!resp) return fail(resp.error());
  if (resp->status < 300) return {};
  std::string text(base::trimSpace(resp->body));
  // The body may be a whole error page; the first 200 bytes are enough for a message. Unlike
  // sendHTML, this call makes a single attempt, even on a 429.
  if (text.size() > 200) text.resize(200);
  return fail(refused("sendPhoto HTTP " + std::to_string(resp->status) + ": " + text));
}

}  // namespace tarvik::bot

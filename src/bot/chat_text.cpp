/*
 * Turns a chat message into the command it asks for, and a command's output into HTML messages of
 * bounded size and number. For a result, the command is masked, cleaned and cut for the header,
 * while the output is cleaned, escaped, split and wrapped in pre blocks, in that order. Splitting
 * works on escaped text, so a cut has to respect entities as well as UTF-8. The functions share no
 * mutable state.
 */
#include "bot/chat_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/sanitize.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "bot/telegram_api.h"

namespace tarvik::bot {

namespace {

constexpr std::size_t kHeaderCommandBytes = 200;
// Bounds the escaped text inside one pre block; the header, the tags and the cut note come on top
// of it.
constexpr std::size_t kOutputPieceBytes = 3600;
// However much a line prints, its reply is this many messages at most:
// the chat waits behind them, one send after another.
constexpr std::size_t kMaxReplyMessages = 8;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to end a piece that may hold at most `limit` bytes of `line`:
// never inside a UTF-8 sequence, nor inside an entity such as "&amp;".
std::size_t cutPoint(std::string_view line, std::size_t limit) {
  // The byte at the limit is read next, so the line must be longer than the limit. Stopping at 1
  // keeps the piece from being empty.
  std::size_t cut = limit;
  while (cut > 1 && isContinuation(line[cut])) --cut;
  // An entity is at most 10 bytes here ("&#1114111;"); an "&" close before
  // the cut with its ";" after it starts one.
  std::size_t from = cut > 10 ? cut - 10 : 0;
  auto amp = line.substr(from, cut - from).rfind('&');
  if (amp != std::string_view::npos) {
    std::size_t at = from + amp;
    auto semi = line.find(';', at);
    // With a cut at 256, an entity on bytes 254 to 258 has its semicolon past the cut, so the cut
    // moves back to 254; one ending at byte 255 lies wholly before the cut, which stays.
    bool entity = semi != std::string_view::npos && semi >= cut && semi - at <= 10;
    for (std::size_t k = at + 1; entity && k < semi; ++k) {
      char c = line[k];
      entity = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    }
    // A cut of 0 would take nothing off the line, and the caller's loop would never end.
    if (entity && at > 0) cut = at;
  }
  return cut;
}

// The bytes of the text an HTML-escaped text shows: every entity the
// escaping made counts as the one byte it stands for.
std::size_t unescapedSize(std::string_view escaped) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i, ++size) {
    if (escaped[i] != '&') continue;
    const std::size_t semi = escaped.find(';', i);
    // Jumps to the semicolon, and the loop's own step then counts the entity once: a letter, a
    // five-byte entity and a letter give 3. An ampersand with no semicolon after it counts as one
    // byte.
    if (semi != std::string_view::npos) i = semi;
  }
  return size;
}

}  // namespace

std::vector<std::string_view> splitChatWords(std::string_view text) {
  // The words are views into the caller's text, which must outlive them.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t size = 0;
    if (base::isSpace(base::decodeRune(text.substr(i), size))) {
      i += size;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && !base::isSpace(base::decodeRune(text.substr(i), size))) i += size;
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string cutOnRune(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The byte at max exists, since the text is longer. With max 2 and a two-byte character on bytes
  // 1 and 2, the cut backs up to 1.
  std::size_t cut = max;
  while (cut > 0 && isContinuation(text[cut])) --cut;
  return std::string(text.substr(0, cut));
}

std::string normalizeTelegramCommand(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  if (t.empty()) return "";
  std::string out;
  if (t.starts_with("/")) {
    auto words = splitChatWords(t.substr(1));
    if (words.empty()) return "";
    // Without an @ the word stays whole; a word that is only a suffix becomes empty and leaves no
    // leading space below.
    words.front() = words.front().substr(0, words.front().find('@'));
    for (auto w : words) {
      if (!out.empty()) out += ' ';
      out += w;
    }
    out = std::string(base::trimSpace(out));
  } else {
    out = std::string(t);
  }
  // Tested before the run prefix is taken off, so "/run start" gives "start", not "help".
  if (base::equalFold(out, "start")) return "help";
  if (base::toLower(out.substr(0, std::min<std::size_t>(out.size(), 4))) == "run " && out.size() >= 4) {
    return std::string(base::trimSpace(std::string_view(out).substr(4)));
  }
  return out;
}

std::vector<std::string> splitTelegramText(std::string_view text, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 256);
  if (text.size() <= limit) return {std::string(text)};
  std::vector<std::string> pieces;
  std::string current;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The joining line break counts toward the limit, but only when the piece already has text.
    const std::size_t extra = current.empty() ? line.size() : line.size() + 1;
    if (current.size() + extra <= limit) {
      if (!current.empty()) current += '\n';
      current.append(line);
      continue;
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    current.clear();
    while (line.size() > limit) {
      std::size_t cut = cutPoint(line, limit);
      pieces.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    // The rest of a long line opens the next piece and may take further lines: 600 ASCII letters
    // at a limit of 256 give two pieces of 256, and 88 bytes stay here.
    current = std::string(line);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string formatBotHelpHTML() {
  static constexpr std::string_view kLines[] = {
      "✻ <b>Tarvik (Vendrel Monitor) Bot</b>",
      "<i>Secure remote control for your cluster fleet.</i>",
      "",
      "<b>━━ Clusters</b>",
      "• <code>cluster list</code>",
      "• <code>cluster show eu-1</code>",
      "• <code>cluster ping eu-1 --agent</code>",
      "• <code>cluster stats eu-1</code>",
      "",
      "<b>━━ Usage &amp; billing</b>",
      "• <code>usage eu-1</code>  — live processes, RAM, folders, top iface",
      "• <code>traffic eu-1 1h|1d|1mo|all</code>  — P95 text summary",
      "• <code>graph eu-1 1d</code>  — PNG network graph with P95 line",
      "",
      "<b>━━ Alerts</b>",
      "• <code>alerts set eu-1 --net-mbps 300 --ram 90 --disk 90</code>",
      "• <code>alerts set eu-1 --net-sustain-enabled=true --net-sustain-mbps 500 --net-sustain-mins 60 "
      "--net-sustain-include net0 --net-sustain-exclude backup</code>",
      "• <code>alert-vm check eu-1</code>",
      "",
      "<b>━━ Virtualization</b>",
      "• <code>kvm list --cluster eu-1</code>",
      "• <code>lxd top --cluster eu-1</code>",
      "",
      "<b>━━ Shortcuts</b>",
      "<code>/help</code>  ·  <code>/start</code>",
  };
  std::string out;
  for (auto line : kLines) {
    // Works as a separator test because the first entry is not empty; the blank entries after it
    // still get their line break.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string formatBotAccessDeniedHTML(std::int64_t user_id) {
  const std::string id = user_id > 0 ? std::to_string(user_id) : "unknown";
  return "🔒 <b>Access denied</b>\nYour Telegram ID <code>" + id + "</code> is not on the allow-list.";
}

std::string commandForHeader(std::string_view command) {
  // Masking sees the whole command before the cut, as half a secret might no longer be recognised.
  // The result is not HTML-escaped: the caller does that after the cut, so no entity is split.
  const std::string masked = base::maskSecrets(base::trimSpace(command));
  return cutOnRune(base::sanitizeNodeText(masked, {.keep_sgr = false}), kHeaderCommandBytes);
}

std::vector<std::string> formatBotCommandReplyHTML(std::string_view command, std::string_view output,
                                                   int exit_code) {
  const std::string title = htmlEscapeTelegram(commandForHeader(command));
  std::string text = base::sanitizeNodeText(output, {.multi_line = true});
  while (text.ends_with('\n')) text.pop_back();
  const std::string header =
      exit_code != 0 ? fmt::format("🔴 <b>{}</b>  <i>exit {}</i>", title, exit_code) : fmt::format("🟢 <b>{}</b>", title);
  if (base::trimSpace(text).empty()) {
    return {header + (exit_code != 0 ? "\n<pre>(no output)</pre>" : "\n<pre>ok</pre>")};
  }
  return preBlockMessages(header, htmlEscapeTelegram(text), kOutputPieceBytes);
}

std::vector<std::string> preBlockMessages(std::string_view header, std::string_view escaped, std::size_t limit) {
  std::vector<std::string> pieces = splitTelegramText(escaped, limit);
  std::string cut_note;
  if (pieces.size() > kMaxReplyMessages) {
    // The pieces stand in the text in order, apart by at most a line break.
    std::size_t at = 0;
    // Finds the kept pieces in turn, stepping past each, then the piece at index 8 without
    // stepping, so the position ends on the first byte left out.
    for (std::size_t i = 0; i <= kMaxReplyMessages && at != std::string_view::npos; ++i) {
      at = escaped.find(pieces[i], at);
      if (i < kMaxReplyMessages && at != std::string_view::npos) at += pieces[i].size();
    }
    const std::size_t left = at == std::string_view::npos ? 0 : unescapedSize(escaped.substr(at));
    cut_note = fmt::format("\n<i>… output cut: {} more bytes left out</i>", left);
    pieces.resize(kMaxReplyMessages);
  }
  std::vector<std::string> messages;
  for (auto& piece : pieces) {
    if (messages.empty()) {
      messages.push_back(std::string(header) + "\n<pre>" + piece + "</pre>");
    } else {
      messages.push_back("<pre>" + piece + "</pre>");
    }
  }
  messages.back() += cut_note;
  return messages;
}

}  // namespace tarvik::bot

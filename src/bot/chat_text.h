// The chat side of the bot: what a message asks for, and the HTML messages
// the worker answers with (help, access denied, a command's result), cut
// to the service's message size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::bot {

// The command a message asks for: trimmed; after a leading "/" the words
// are joined by single spaces and the first word loses its "@bot" suffix;
// "start" (any case) is "help"; "run <command>" (any case) is the command.
[[nodiscard]] std::string normalizeTelegramCommand(std::string_view text);

// Pieces of at most `limit` bytes (at least 256), cut at line breaks
// (which are dropped between pieces); a longer line is cut into pieces of
// nearly the limit, never inside a UTF-8 character or an HTML entity.
[[nodiscard]] std::vector<std::string> splitTelegramText(std::string_view text, std::size_t limit);

// The words of a text, split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> splitChatWords(std::string_view text);
// At most the first `max` bytes of the text, never ending inside a UTF-8
// character.
[[nodiscard]] std::string cutOnRune(std::string_view text, std::size_t max);

// A header and an escaped text as messages: the header, a line break and
// the first piece in "<pre>", then each further piece in a "<pre>" of its
// own; pieces as splitTelegramText(escaped, limit). At most 8 messages:
// past them the last one ends with a line "… output cut: <n> more bytes
// left out", n counting the text's own bytes.
[[nodiscard]] std::vector<std::string> preBlockMessages(std::string_view header, std::string_view escaped,
                                                        std::size_t limit);

[[nodiscard]] std::string formatBotHelpHTML();
// Names the sender's id, "unknown" when it is not positive.
[[nodiscard]] std::string formatBotAccessDeniedHTML(std::int64_t user_id);

// The command as the reply's header shows it: trimmed, secrets masked as
// base::maskSecrets masks them, cut to 200 bytes on a character boundary.
[[nodiscard]] std::string commandForHeader(std::string_view command);

// The messages of a command's result: the header (green for exit code 0,
// red with the code otherwise), then the output sanitized, escaped and in
// "<pre>" blocks of at most 3600 bytes each ("ok" or "(no output)" when
// there is none), as preBlockMessages cuts them.
[[nodiscard]] std::vector<std::string> formatBotCommandReplyHTML(std::string_view command,
                                                                 std::string_view output,
                                                                 int exit_code);

}  // namespace tarvik::bot

// Text as it may be shown: the value of every secret option replaced by
// "***", and so is the token after "Bearer". The one masker of the
// program: the console's echo, history and status line, the chat's reply
// header, and what the chat reads of stored command lines and logs. The
// line that runs keeps its value.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::base {

// "--password x", "--password=x", "-password x" and the same for
// --current-password, --key-passphrase, --token, --sftp-password and
// --s3-secret-key (any case): the value, quotes and all, becomes "***";
// "Bearer x" (any case) becomes "Bearer ***". Words are split as the
// command line splits them (quotes group, a backslash escapes); an option
// inside a quoted word or after a quote left open is found too, its value
// ending at a space or a quote. Everything else stays as typed.
[[nodiscard]] std::string maskSecrets(std::string_view line);
// The masked form of `fragment` as it continues `before` (the words so far
// of a continued line), so a value typed on the next line is masked too.
[[nodiscard]] std::string maskContinuedSecrets(std::string_view before, std::string_view fragment);

}  // namespace tarvik::base

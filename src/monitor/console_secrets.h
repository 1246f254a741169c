// The console line as it may be shown: the value of every secret option
// replaced by "***", in the echo, the history, the status line and the
// continuation lines. The line that runs keeps its value.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::monitor {

// "--password x", "--password=x", "-password x" and the same for
// --key-passphrase, --token, --sftp-password and --s3-secret-key (any
// case): the value, quotes and all, becomes "***". Everything else stays
// as typed.
[[nodiscard]] std::string maskConsoleSecrets(std::string_view line);
// The masked form of `fragment` as it continues `before` (the words so far
// of a continued line), so a value typed on the next line is masked too.
[[nodiscard]] std::string maskContinuedSecrets(std::string_view before, std::string_view fragment);

}  // namespace tarvik::monitor

// Text as it may be shown: the value of every secret option replaced by
// "***", and so is the token after "Bearer". The one masker of the
// program: the console's echo, history and status line, the chat's reply
// header, every view of stored command lines and logs on every channel,
// the change log and the workers' logs as they are written. The line that
// runs keeps its value.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/secret_option.h"

namespace tarvik::base {

// "--password x", "--password=x", "-password x" and the same for every
// option of kSecretOptionNames (secret_option.h), in any case: the value,
// quotes and all, becomes "***"; "Bearer x" (any case) becomes "Bearer ***". Words are those of
// splitLineWords (line_words.h), the parser's own split, Unicode spaces
// included; each word is split again as a line of its own (a stored
// command is, when it runs), so a value the parser would hand to a secret
// option is masked inside quotes too. An option after a quote left open,
// or in text the parser never reads, is found by a scan of the text as
// well, its value ending at a word space or a quote. Everything else stays
// as typed. A word that begins with a secret option's name joined to
// its value by another character than "=" or a word space (U+FEFF,
// U+200B, "+") has the rest of the word masked; a letter, digit, "-" or
// "_" there continues the name, which is then another option's.
[[nodiscard]] std::string maskSecrets(std::string_view line);
// Whether the option of that name (any case) holds a secret whose value
// maskSecrets masks: a name of kSecretOptionNames, the one table the
// option sets' secret options are defined from.
[[nodiscard]] bool isSecretOption(std::string_view name);
// The text with each non-empty value of `secrets` replaced by "***" where
// it stands whole: a word of its own (between word spaces, quotes,
// brackets or the punctuation after a word) or the value after an "=",
// for a secret known as such (a stored token or password), an option's
// value or not. An occurrence inside a longer word stays: masking it
// would garble the word and show the secret by where the stars stand.
// Occurrences that overlap become one "***".
[[nodiscard]] std::string maskKnownSecrets(std::string_view text,
                                           std::span<const std::string> secrets);
// The masked form of `fragment` as it continues `before` (the words so far
// of a continued line), so a value typed on the next line is masked too.
[[nodiscard]] std::string maskContinuedSecrets(std::string_view before, std::string_view fragment);

}  // namespace tarvik::base

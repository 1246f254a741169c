// The options whose value is a secret, each named once, here. An option
// set defines one with cli::OptionSet::secret, which takes a SecretOption
// and no name, and the one masker (secret_mask.h) masks the value of every
// option of this table, so no secret option can be defined that the masker
// does not know, nor a name be written again beside the table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tarvik::base {

enum class SecretOption : std::size_t {
  kPassword,
  kCurrentPassword,
  kKeyPassphrase,
  kToken,
  kSftpPassword,
  kS3SecretKey,
  kCount,  // not an option: the size of the table
};

// The names, lower case, in the order of the enumerators.
inline constexpr std::array<std::string_view, static_cast<std::size_t>(SecretOption::kCount)>
    kSecretOptionNames = {"password", "current-password", "key-passphrase",
                          "token",    "sftp-password",    "s3-secret-key"};
// An enumerator added without its name leaves an empty one.
static_assert(std::ranges::none_of(kSecretOptionNames,
                                   [](std::string_view n) { return n.empty(); }));

[[nodiscard]] constexpr std::string_view secretOptionName(SecretOption option) {
  return kSecretOptionNames[static_cast<std::size_t>(option)];
}

}  // namespace tarvik::base

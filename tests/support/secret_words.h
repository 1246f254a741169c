// Whether the name of an option or a field speaks of a secret: the walks
// over every option set and every registry field ask each such name to be
// declared a secret or written down as holding none.
#pragma once

#include <string_view>

namespace tarvik::testing {

inline bool speaksOfASecret(std::string_view name) {
  for (std::string_view word : {"password", "passphrase", "secret", "token", "key"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tarvik::testing

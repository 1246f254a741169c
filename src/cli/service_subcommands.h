// The subcommand table of a command whose every word runs one function on
// the service with the words after it (locker, cluster backup target).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "cli/app.h"

namespace tarvik::cli {

struct ServiceSubcommand {
  std::string_view word;
  int (*run)(App& app, cluster::Service& service, const Words& rest, bool json);
};

// The exit code of the entry named `word`, run on `rest`; nothing when no
// entry has that word.
[[nodiscard]] std::optional<int> runServiceSubcommand(std::span<const ServiceSubcommand> table,
                                                      std::string_view word, App& app,
                                                      cluster::Service& service, const Words& rest,
                                                      bool json);

}  // namespace tarvik::cli

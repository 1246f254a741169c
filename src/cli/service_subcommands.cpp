/*
 * Finds the first table entry whose word equals the given one exactly and returns its function's
 * exit code, or nullopt when none matches.
 */
#include "cli/service_subcommands.h"

namespace tarvik::cli {

std::optional<int> runServiceSubcommand(std::span<const ServiceSubcommand> table,
                                        std::string_view word, App& app, cluster::Service& service,
                                        const Words& rest, bool json) {
  for (const auto& command : table) {
    if (command.word == word) return command.run(app, service, rest, json);
  }
  return std::nullopt;
}

}  // namespace tarvik::cli

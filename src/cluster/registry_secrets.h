// The secrets the registry keeps, for the writers of logs that must never
// hold one in clear: what a task or a step prints of them (a token it was
// asked to show, a password a command echoed) is no option's value, so
// only the values themselves can find it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cluster/model.h"
#include "cluster/service.h"

namespace tarvik::cluster {

// Every non-empty secret field of the registry, as the model declares
// them (forEachSecret, model.h).
[[nodiscard]] std::vector<std::string> registrySecrets(const Registry& reg);

// The text as one entry of a worker's log (base::logEntry) with the
// secrets of the registry as stored now masked. A registry that cannot be
// read masks none but the option values: a command could not have read a
// secret from it either.
[[nodiscard]] std::string workerLogEntry(const Service& service, std::string_view text);

// The text as a worker's log would hold it, without the entry's form:
// the secrets of the registry as stored now masked where they stand whole
// (base::maskKnownSecrets), and secret option values masked. What a
// command prints of stored work that has run reads as its log does.
[[nodiscard]] std::string workerText(const Service& service, std::string_view text);

}  // namespace tarvik::cluster

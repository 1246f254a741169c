#include "cluster/registry_secrets.h"

#include "base/log_line.h"
#include "base/secret_mask.h"

namespace tarvik::cluster {

std::vector<std::string> registrySecrets(const Registry& reg) {
  std::vector<std::string> out;
  forEachSecret(reg, [&out](const std::string& secret) {
    if (!secret.empty()) out.push_back(secret);
  });
  return out;
}

std::string workerText(const Service& service, std::string_view text) {
  auto reg = service.view();
  const std::vector<std::string> known = reg ? registrySecrets(**reg) : std::vector<std::string>{};
  return base::maskSecrets(base::maskKnownSecrets(text, known));
}

std::string workerLogEntry(const Service& service, std::string_view text) {
  // Read at each entry (a stat while the file is unchanged): a task may
  // have just set the secret it then shows.
  auto reg = service.view();
  if (!reg) return base::logEntry(text);
  return base::logEntry(text, registrySecrets(**reg));
}

}  // namespace tarvik::cluster

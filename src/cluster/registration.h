// The option records of node registration and credential changes.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/model.h"

namespace tarvik::cluster {

struct ConnectOptions {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;  // 0 means 22
  std::string User;       // blank: the current OS user
  std::string Transport;
  std::string AuthMethod;  // "key" (default) or "password"
  std::string Password;    // used for the probe; stored only with StorePassword
  bool StorePassword = false;
  std::string KeyPath;
  std::string KeyPassphrase;  // used for the probe; stored only with StoreKeyPassphrase
  std::string KeyPassphraseFile;
  bool StoreKeyPassphrase = false;
  bool StoreKeyPassphraseFile = false;
  bool InsecureHostKey = false;
  bool SkipCheck = false;
  bool AllowUnreachable = false;
  bool Force = false;
  // The active node stays as it is: the new node is only added.
  bool KeepActive = false;
};

// A `...Set` switch says that the field after it was given.
struct UpdateAuthOptions {
  std::string AuthMethod;
  bool PasswordSet = false;
  std::string Password;
  bool StorePassword = false;
  bool ClearPassword = false;
  bool KeyPathSet = false;
  std::string KeyPath;
  bool KeyPassphraseSet = false;
  std::string KeyPassphrase;
  bool StoreKeyPassphrase = false;
  bool KeyPassphraseFileSet = false;
  std::string KeyPassphraseFile;
  bool StoreKeyPassphraseFile = false;
  bool ClearKeyPassphrase = false;
  bool InsecureHostKeySet = false;
  bool InsecureHostKey = false;
  bool TransportSet = false;
  std::string Transport;
};

// Whether a node with that SSH target exists (host and user without regard
// to case, the port exactly).
[[nodiscard]] bool existsTarget(const std::vector<Cluster>& nodes, std::string_view host,
                                std::int64_t port, std::string_view user);

}  // namespace tarvik::cluster

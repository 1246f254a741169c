// The handle on one registry file and its master key. Copies share one
// cache of the last registry read: a Load while the file is the same
// version (inode, size, times) returns it without reading; a change (Update)
// always reads afresh, and every Save replaces the file whole. The registry is
// stored as "KADRIM1:" + Base64(AES-256-GCM(JSON)) + "\n" under a 32-byte key
// kept in a file of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/time.h"
#include "cluster/model.h"
#include "crypto/crypto.h"

namespace tarvik::cluster {

class Store {
 public:
  // `path` empty: DefaultConfigPath(). The key path is defaultMasterKeyPath
  // of the registry path. Nothing is read or created.
  [[nodiscard]] static base::Result<Store> NewStore(const std::string& path);

  const std::string& Path() const { return path_; }
  const std::string& KeyPath() const { return key_path_; }
  std::string LockerSessionPath() const;
  std::string LockerAuditPath() const;
  // "<registry file>.lock": the file every registry change locks.
  std::string LockPath() const { return path_ + ".lock"; }

  // The registry, normalised. A missing or blank file reads as a new
  // registry and creates nothing. A registry or key that is not the
  // operator's own (private_file.h: kRegistryRule, kMasterKeyRule) is
  // refused with ErrNotPrivate, whichever form the registry has.
  [[nodiscard]] base::Result<Registry> Load() const;
  // Load's registry without a copy of it: the one the handles' cache holds,
  // for reading only.
  [[nodiscard]] base::Result<std::shared_ptr<const Registry>> LoadShared() const;
  // Normalises `reg` in place (version 8 included, also when saving fails)
  // and replaces the registry file. It takes no lock: changes go through
  // Update or Replace. Nothing is written, and ErrNotPrivate returned, when
  // the registry, its key or a directory of theirs is not the operator's
  // own.
  [[nodiscard]] base::Status Save(Registry& reg) const;

  // One read-modify-write of the registry: under an exclusive lock on
  // LockPath() it loads the registry afresh, applies `change` and, when the
  // change succeeds, saves; the saved (normalised) registry is returned. A
  // failed change saves nothing and returns its error. The lock is awaited
  // for `wait` at most, then "registry is busy: <path>" (ErrRegistryBusy).
  // `change` must not make network calls, nor update the registry itself.
  [[nodiscard]] base::Result<Registry> Update(
      const std::function<base::Status(Registry&)>& change,
      std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // Save under the same lock, without reading the current registry: the
  // whole registry becomes `reg` (a replacing import). Waits as Update does.
  [[nodiscard]] base::Status Replace(
      Registry& reg, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

  // The 32 key bytes, creating the key file when it does not exist yet. An
  // existing key is never replaced: when two processes create it at once,
  // both end up with the one that was published first.
  [[nodiscard]] base::Result<crypto::Bytes> loadOrCreateMasterKey() const;

  // The clock that stands in for missing creation times while normalising.
  void setClock(std::shared_ptr<const base::Clock> clock) { clock_ = std::move(clock); }

 private:
  struct LoadCache;

  Store(std::string path, std::string key_path);

  // Load without the cache.
  [[nodiscard]] base::Result<Registry> loadFresh() const;

  // The registry's lock, awaited for `wait` at most.
  [[nodiscard]] base::Result<base::FileLock> lock(std::chrono::milliseconds wait) const;
  [[nodiscard]] base::Result<crypto::Bytes> readMasterKey() const;
  // The registry's JSON text, decoded (and decrypted) inside `content`.
  [[nodiscard]] base::Result<std::string_view> decodePayload(std::string& content) const;
  base::Time now() const;

  std::string path_;
  std::string key_path_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<LoadCache> cache_;
};

// The registry path when none is given: $TARVIK_CONFIG, else
// <user config dir>/tarvik/clusters.enc.
[[nodiscard]] base::Result<std::string> DefaultConfigPath();
// $TARVIK_MASTER_KEY, else "master.key" beside the registry.
[[nodiscard]] base::Result<std::string> defaultMasterKeyPath(const std::string& config_path);

// AES-256-GCM sealing shared by the registry and the export bundle.
[[nodiscard]] base::Result<crypto::Bytes> encrypt(std::string_view plaintext,
                                                  const crypto::Bytes& key);
[[nodiscard]] base::Result<std::string> decrypt(const crypto::Bytes& blob,
                                                const crypto::Bytes& key);

inline const base::Error ErrRegistryBusy = base::Error::sentinel("registry is busy");

inline constexpr std::string_view kRegistryMagic = "KADRIM1:";

}  // namespace tarvik::cluster

#include "base/text.h"
#include "cluster/locker.h"
#include "cluster/normalize.h"
#include "cluster/service.h"
#include "crypto/crypto.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;
using base::Status;

namespace {

// No stored hash can come from a password past bcrypt's limit, and the
// check would compare only its first 72 bytes, so a longer one is wrong.
bool passwordOpens(std::string_view hash, std::string_view password) {
  if (password.size() > kLockerMaxPassword) return false;
  auto checked = crypto::bcryptCheck(hash, password);
  return checked && *checked;
}

// The hash that `current` was checked against while the lock is engaged;
// empty when it is not engaged (a session, or the lock off), so nothing is
// asked. A wrong or missing password is audited as `failed_event`.
Result<std::string> engagedLockOpenedBy(const Service& service, std::string_view current,
                                        std::string_view failed_event) {
  auto status = service.IsLocked();
  if (!status) return fail(status.error());
  if (!status->locked) return std::string();
  auto l = service.GetLocker();
  if (!l) return fail(l.error());
  if (!passwordOpens(l->password_hash, current)) {
    service.AuditLocker(failed_event, "invalid password");
    return fail("invalid locker password");
  }
  return l->password_hash;
}

// Inside the change: the lock that `opened` was checked against is still
// the stored one (a password set meanwhile needs its own check).
Status stillOpened(const Locker& stored, const std::string& opened) {
  if (!opened.empty() && stored.password_hash != opened) return fail("invalid locker password");
  return {};
}

}  // namespace

Result<Locker> Service::GetLocker() const {
  auto reg = view();
  if (!reg) return fail(reg.error());
  return normalizeLocker((*reg)->locker);
}

void Service::AuditLocker(std::string_view event, std::string_view detail) const {
  // An audit failure must never change an operation's outcome.
  if (store_) static_cast<void>(AppendLockerAudit(*store_, event, detail, now()));
}

Result<Locker> Service::SetLockerPassword(std::string_view password,
                                          std::string_view current_password) const {
  auto opened = engagedLockOpenedBy(*this, current_password, "locker_set_password_failed");
  if (!opened) return fail(opened.error());
  std::string_view pw = base::trimSpace(password);
  if (pw.size() < kLockerMinPassword) {
    AuditLocker("locker_set_password_failed", "password too short");
    return fail("locker password must be at least 4 characters");
  }
  // bcryptHash refuses passwords past 72 bytes instead of truncating them.
  auto hash = crypto::bcryptHash(pw, kLockerBcryptCost);
  if (!hash) {
    AuditLocker("locker_set_password_failed", "bcrypt error");
    return fail(hash.error());
  }

  bool refused = false;
  bool applied = false;  // the registry was read: a failure from here on is the save's
  auto reg = updateRegistry([&](Registry& r) -> Status {
    if (auto st = stillOpened(normalizeLocker(r.locker), *opened); !st) {
      refused = true;
      return st;
    }
    r.locker = Locker{.enabled = true, .password_hash = *hash, .updated_at = now()};
    applied = true;
    return {};
  });
  if (!reg) {
    if (refused) AuditLocker("locker_set_password_failed", "invalid password");
    if (applied) AuditLocker("locker_set_password_failed", "save registry failed");
    return fail(reg.error());
  }
  // The old session was signed over the old hash and is dead anyway; the
  // removal only keeps a stale file from lingering if the write below fails.
  static_cast<void>(ClearLockerSession(*store_));
  if (auto st =
          SaveLockerSession(*store_, reg->locker.password_hash, kLockerSessionLifetime, now());
      !st) {
    AuditLocker("locker_set_password_failed", "save locker session failed");
    return fail(st.error());
  }
  AuditLocker("locker_set_password", "locker enabled and session issued");
  return reg->locker;
}

Result<Locker> Service::SetLockerEnabled(bool enabled, std::string_view current_password) const {
  std::string opened;  // switching it on asks nothing
  if (!enabled) {
    auto checked = engagedLockOpenedBy(*this, current_password, "locker_set_enabled_failed");
    if (!checked) return fail(checked.error());
    opened = std::move(*checked);
  }
  std::string refused;   // the audit detail of a refusal
  bool applied = false;  // a failure after the change is the save's
  auto reg = updateRegistry([&](Registry& r) -> Status {
    Locker l = normalizeLocker(r.locker);
    if (auto st = stillOpened(l, opened); !st) {
      refused = "invalid password";
      return st;
    }
    if (enabled && l.password_hash.empty()) {
      refused = "password not set";
      return fail("locker password is not set");
    }
    l.enabled = enabled;
    l.updated_at = now();
    r.locker = l;
    applied = true;
    return {};
  });
  if (!reg) {
    if (!refused.empty()) AuditLocker("locker_set_enabled_failed", refused);
    if (applied) AuditLocker("locker_set_enabled_failed", "save registry failed");
    return fail(reg.error());
  }
  if (enabled) {
    // A still-valid session is honoured; without one the lock is engaged.
    AuditLocker("locker_enabled", "locker enabled");
  } else {
    static_cast<void>(ClearLockerSession(*store_));
    AuditLocker("locker_disabled", "session cleared");
  }
  return reg->locker;
}

Status Service::UnlockLocker(std::string_view password) const {
  auto l = GetLocker();
  if (!l) {
    AuditLocker("locker_unlock_failed", "load locker config failed");
    return fail(l.error());
  }
  if (!l->enabled) return {};
  if (!passwordOpens(l->password_hash, password)) {
    AuditLocker("locker_unlock_failed", "invalid password");
    return fail("invalid locker password");
  }
  if (auto st = SaveLockerSession(*store_, l->password_hash, kLockerSessionLifetime, now()); !st) {
    AuditLocker("locker_unlock_failed", "save session failed");
    return fail(st.error());
  }
  AuditLocker("locker_unlocked", "session issued for 6h");
  return {};
}

Status Service::LockNow() const {
  if (!store_) return fail("config store not configured");
  if (auto st = ClearLockerSession(*store_); !st) {
    AuditLocker("locker_lock_now_failed", "clear session failed");
    return fail(st.error());
  }
  AuditLocker("locker_locked", "session cleared");
  return {};
}

Result<LockerStatus> Service::IsLocked() const {
  auto l = GetLocker();
  if (!l) return fail(l.error());
  if (!l->enabled) return LockerStatus{.locked = false, .session_until = {}};
  auto check = ValidateLockerSession(*store_, l->password_hash, now());
  if (!check) return fail(check.error());
  return LockerStatus{.locked = !check->valid, .session_until = check->expires_at};
}

}  // namespace tarvik::cluster

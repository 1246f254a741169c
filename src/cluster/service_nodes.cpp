/*
 * Adds, changes and removes nodes in the stored registry. Connect validates the options into a
 * fresh record, probes the node unless told to skip that, and then inserts the record or
 * overwrites the node of the same name. UpdateAuth edits the credentials of an existing node, and
 * Disconnect erases one. The stored nodes are changed inside an update callback, where returning
 * an error makes the call fail. CloseTunnelClient follows only after a successful save, so a
 * refused change leaves the node's connection alone.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "base/value_range.h"
#include "cluster/key_file.h"
#include "cluster/normalize.h"
#include "cluster/service.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;
using base::trimSpace;

// Finds the first node with the same port and, ignoring case, the same host and user: root@db1:22
// matches Root@DB1:22 but not root@db1:2222. Returns null when there is none. The pointer leads
// into `nodes`, so it must not be used after that vector changes.
static const Cluster* findTarget(const std::vector<Cluster>& nodes, std::string_view host,
                          std::int64_t port, std::string_view user) {
  for (const auto& c : nodes) {
    if (c.port == port && base::equalFold(c.host, host) && base::equalFold(c.user, user)) return &c;
  }
  return nullptr;
}

bool existsTarget(const std::vector<Cluster>& nodes, std::string_view host, std::int64_t port,
                  std::string_view user) {
  return findTarget(nodes, host, port, user) != nullptr;
}

namespace {

// An expanded path that must exist; `what` names it in the error.
Result<std::string> existingPath(std::string_view raw, std::string_view what) {
  auto path = expandPath(raw);
  if (!path) return fail(path.error());
  struct stat st {};
  // stat follows symbolic links, so a dangling link is refused too. errno has to be read before
  // another call can overwrite it.
  if (::stat(path->c_str(), &st) != 0) return fail(base::wrap(what, base::pathError("stat", *path, errno)));
  return path;
}

// Steps 1 to 8 of registration: the new record's settings, or the first
// validation failure.
Result<Cluster> validatedRecord(const ConnectOptions& o) {
  Cluster c;
  c.name = std::string(trimSpace(o.Name));
  if (c.name.empty()) return fail("--name is required");
  c.host = std::string(trimSpace(o.Host));
  if (c.host.empty()) return fail("--host is required");
  if (c.host.find("://") != std::string::npos) return fail("--host must be hostname or IP, not URL");
  // Port 0 stands for "not given" and becomes 22; other values go to the range check unchanged.
  c.port = o.Port == 0 ? 22 : o.Port;
  if (!base::kPortRange.holds(c.port)) return fail(base::portRangeRefusal());
  c.user = std::string(trimSpace(o.User));
  // A blank user falls back to the account running the command. The second check catches the case
  // where that name is empty as well.
  if (c.user.empty()) c.user = base::env::currentUserName();
  if (c.user.empty()) return fail("--user is required");
  // Each of them is printed on one line of a table or a sentence.
  if (auto plain =
          base::requirePlainText({{c.name, "--name"}, {c.host, "--host"}, {c.user, "--user"}});
      !plain) {
    return fail(plain.error());
  }
  // An empty method means key auth, so a key path is then required below.
  c.auth_method = o.AuthMethod.empty() ? kAuthKey : o.AuthMethod;
  if (c.auth_method != kAuthKey && c.auth_method != kAuthPassword) {
    return fail("unsupported auth method " + base::quote(o.AuthMethod));
  }
  if (c.auth_method == kAuthKey) {
    if (trimSpace(o.KeyPath).empty()) return fail("--key-path is required for key auth");
    auto key = existingPath(o.KeyPath, "read key file");
    if (!key) return fail(key.error());
    c.key_path = *key;
  } else if (trimSpace(o.Password).empty()) {
    // The password is required even when it will not be stored, since the probe uses it.
    return fail(fmt::format("--password is required for password auth ({})", kAskedAtTerminal));
  }
  // Secrets enter the record only on request. Connect hands them to the probe as separate
  // arguments, so the probe does not depend on what is stored.
  if (o.StorePassword) c.password = o.Password;
  if (o.StoreKeyPassphrase) c.key_passphrase = o.KeyPassphrase;
  if (o.StoreKeyPassphraseFile) {
    auto file = existingPath(o.KeyPassphraseFile, "read key passphrase file");
    if (!file) return fail(file.error());
    c.key_passphrase_file = *file;
  }
  c.transport = normalizeTransport(o.Transport);
  c.insecure_host_key = o.InsecureHostKey;
  c.alerts = defaultAlertPolicy();
  return c;
}

}  // namespace

Result<Service::ConnectResult> Service::Connect(const base::Context& ctx, const ConnectOptions& o,
                                                SSHProbeResult* probe_out) {
  auto fresh = validatedRecord(o);
  if (!fresh) return fail(fresh.error());
  if (!o.SkipCheck) {
    // A registry that cannot be read fails before the node is probed.
    if (auto reg = load(); !reg) return fail(reg.error());
  }
  const Time at = now();
  // The new id and creation time matter only if the record is inserted. An overwrite keeps the
  // existing node's id and takes just the update time from here.
  fresh->id = newClusterID();
  fresh->created_at = fresh->updated_at = at;

  // A cancelled command leaves the registry as it was: what the probe and
  // the detection learnt is not saved, and the interrupt is the answer.
  const auto cancelled = [&]() -> std::optional<base::Error> {
    auto why = ctx.err();
    if (why && base::is(*why, base::ErrCanceled)) return why;
    return std::nullopt;
  };
  SSHProbeResult probe;
  bool detected = false;
  if (!o.SkipCheck) {
    probe = probeSSH(ctx, o.Password, o.KeyPassphrase, *fresh);
    // Filled in before the failure returns below, so the caller can show the probe's result even
    // when Connect then fails.
    if (probe_out) *probe_out = probe;
    if (auto why = cancelled()) return fail(*why);
    if (!probe.reachable && !o.AllowUnreachable) {
      return fail("ssh probe failed, use --allow-unreachable to save anyway: " + probe.error);
    }
    if (probe.reachable) {
      // Failing to detect the software does not fail the registration. `detected` stays false, and
      // an overwritten node then keeps the software it had.
      if (auto software = probeSoftware(ctx, o.Password, o.KeyPassphrase, *fresh)) {
        fresh->software = *software;
        detected = true;
      }
    }
  }

  // Repeated here because the cancellation may have come during the software detection, or with
  // the probe skipped altogether.
  if (auto why = cancelled()) return fail(*why);
  // The name and target are checked against the registry as it is now,
  // under its lock: the probe above may have taken seconds.
  Cluster result;
  bool overwritten = false;
  auto saved = updateRegistry([&](Registry& reg) -> base::Status {
    Cluster* node = nullptr;
    // The name is looked up first, ignoring case, so "DB1" finds "db1". A match leads to the
    // overwrite path, no match to the insert path.
    for (auto& c : reg.clusters) {
      if (base::equalFold(c.name, fresh->name)) {
        node = &c;
        break;
      }
    }
    if (!node) {
      if (const Cluster* same = findTarget(reg.clusters, fresh->host, fresh->port, fresh->user)) {
        // The node that holds the address is named, so the operator finds it.
        return fail(fmt::format("cluster with target {}@{}:{} already exists: it is node {}",
                                fresh->user, fresh->host, fresh->port, base::quote(same->name)));
      }
      reg.clusters.push_back(*fresh);
      // The new node becomes the active one unless the caller asked to keep the current choice.
      if (!o.KeepActive) reg.active_cluster_id = fresh->id;
      result = *fresh;
      return {};
    }
    if (!o.Force) {
      return fail("cluster with name " + base::quote(fresh->name) +
                  " already exists, use --force to overwrite");
    }
    // Overwrite in place: the node keeps its identity, history and policies
    // and takes the new target, transport and credentials.
    node->alerts = ensureAlertPolicy(node->alerts);
    node->host = fresh->host;
    node->port = fresh->port;
    node->user = fresh->user;
    node->transport = fresh->transport;
    node->auth_method = fresh->auth_method;
    node->password = fresh->password;
    node->key_path = fresh->key_path;
    node->key_passphrase = fresh->key_passphrase;
    node->key_passphrase_file = fresh->key_passphrase_file;
    node->insecure_host_key = fresh->insecure_host_key;
    if (detected) node->software = fresh->software;
    node->updated_at = at;
    if (!o.KeepActive) reg.active_cluster_id = node->id;
    // Copied out here because `node` points into the registry of this callback, while the result
    // is used after it.
    result = *node;
    overwritten = true;
    return {};
  });
  if (!saved) return fail(saved.error());
  // The overwritten node's pooled connection used the old credentials.
  if (overwritten) CloseTunnelClient(result.id);
  return ConnectResult{std::move(result), probe};
}

// Changes only what the options mention: a setting without its Set flag, or an empty auth method,
// leaves the stored value alone. A Clear flag wins over a new value for the same secret. The
// outcome is checked at the end as a whole, old and new values together.
Result<Cluster> Service::UpdateAuth(std::string_view selector, const UpdateAuthOptions& o) {
  auto updated = updateNode(selector, [&](Cluster& c) -> base::Status {
    if (!o.AuthMethod.empty()) {
      if (o.AuthMethod != kAuthPassword && o.AuthMethod != kAuthKey) {
        return fail("unsupported auth method " + base::quote(o.AuthMethod));
      }
      c.auth_method = o.AuthMethod;
    }
    if (o.ClearPassword) {
      c.password.clear();
    } else if (o.PasswordSet) {
      // A password that was given but is not to be stored also removes the one stored before.
      c.password = o.StorePassword ? o.Password : "";
    }
    if (o.KeyPathSet) {
      // A blank path that was explicitly set clears the stored one; key auth then fails the final
      // check.
      if (trimSpace(o.KeyPath).empty()) {
        c.key_path.clear();
      } else {
        auto key = existingPath(o.KeyPath, "read key file");
        if (!key) return fail(key.error());
        c.key_path = *key;
      }
    }
    // Clearing drops both the passphrase and its file. The file option is handled after this, so a
    // file given in the same call is still stored.
    if (o.ClearKeyPassphrase) {
      c.key_passphrase.clear();
      c.key_passphrase_file.clear();
    } else if (o.KeyPassphraseSet) {
      c.key_passphrase = o.StoreKeyPassphrase ? o.KeyPassphrase : "";
    }
    if (o.KeyPassphraseFileSet) {
      if (o.StoreKeyPassphraseFile) {
        auto file = existingPath(o.KeyPassphraseFile, "read key passphrase file");
        if (!file) return fail(file.error());
        c.key_passphrase_file = *file;
      } else {
        c.key_passphrase_file.clear();
      }
    }
    if (o.InsecureHostKeySet) c.insecure_host_key = o.InsecureHostKey;
    if (o.TransportSet) c.transport = normalizeTransport(o.Transport);
    // Checked on the merged record: switching to key auth passes without a new path if the node
    // already has one, and fails if it has none.
    if (c.auth_method == kAuthKey) {
      if (trimSpace(c.key_path).empty()) return fail("key auth requires key_path; set it with --key-path");
    } else if (c.auth_method != kAuthPassword) {
      return fail("unsupported auth method " + base::quote(c.auth_method));
    }
    return {};
  });
  if (!updated) return fail(updated.error());
  CloseTunnelClient(updated->id);
  return updated;
}

Result<Cluster> Service::Disconnect(std::string_view selector) {
  Cluster removed;
  auto saved = updateRegistry([&](Registry& reg) -> base::Status {
    auto found = findCluster(selector, reg);
    if (!found) return fail(found.error());
    reg.clusters.erase(reg.clusters.begin() + static_cast<std::ptrdiff_t>(found->index));
    // The ids are compared before `found->cluster` is moved from below. If the active node goes,
    // the first remaining one takes over: with a, b, c and b active, removing b makes a active.
    // Removing the last node leaves the active id empty.
    if (reg.active_cluster_id == found->cluster.id) {
      reg.active_cluster_id = reg.clusters.empty() ? "" : reg.clusters.front().id;
    }
    removed = std::move(found->cluster);
    return {};
  });
  if (!saved) return fail(saved.error());
  // Uses the id saved from the callback, as the node is no longer in the registry.
  CloseTunnelClient(removed.id);
  return removed;
}

}  // namespace tarvik::cluster

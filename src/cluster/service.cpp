/*
 * Sets up and tears down the service and carries its basic registry work: reading, changing and
 * looking up nodes. Reads go through load, which hands out a private copy, or view, which shares
 * one; changes go through updateRegistry, and all three fail when there is no store. Current, Get
 * and Use pass the registry they obtain to findCluster. The SSH connection pool is separate state
 * under its own mutex.
 */
#include "cluster/service.h"

#include <algorithm>

#include "base/env.h"
#include "base/path.h"
#include "base/text.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;

Service::Service(std::optional<Store> store, std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {
  // The parameter has been moved from by now, so the store must be given the member.
  if (store_) store_->setClock(clock_);
}

Service::~Service() {
  std::lock_guard lock(tunnel_mu_);
  for (auto& [id, client] : tunnel_pool_) {
    // Closed explicitly because another holder of the shared pointer could keep the connection
    // alive after the pool is gone.
    if (client) client->close();
  }
}

std::string Service::DataDir() const {
  return store_ ? base::path::dir(store_->Path()) : std::string(".");
}

std::string Service::ConfigPath() const { return store_ ? store_->Path() : std::string(); }

Result<Registry> Service::load() const {
  if (!store_) return fail("config store not configured");
  return store_->Load();
}

Result<std::shared_ptr<const Registry>> Service::view() const {
  if (!store_) return fail("config store not configured");
  return store_->LoadShared();
}

Result<Registry> Service::updateRegistry(
    const std::function<base::Status(Registry&)>& change) const {
  if (!store_) return fail("config store not configured");
  return store_->Update(change);
}

// The returned index fits only the registry passed in, and the node is a copy.
Result<FoundCluster> findCluster(std::string_view selector, const Registry& reg) {
  std::string_view wanted = base::trimSpace(selector);
  if (wanted.empty()) wanted = reg.active_cluster_id;
  if (wanted.empty()) return fail(ErrNoActiveClusterSelected);
  for (std::size_t i = 0; i < reg.clusters.size(); ++i) {
    const Cluster& c = reg.clusters[i];
    if (c.id == wanted || base::equalFold(c.name, wanted)) return FoundCluster{i, c};
  }
  return fail(ErrClusterNotFound);
}

Result<ClusterList> Service::List() const {
  // A private copy is needed here, since the nodes are moved out of it below.
  auto reg = load();
  if (!reg) return fail(reg.error());
  ClusterList list{std::move(reg->clusters), std::move(reg->active_cluster_id)};
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.clusters.size());
  for (std::size_t i = 0; i < list.clusters.size(); ++i) {
    keys.emplace_back(base::toLower(list.clusters[i].name), i);
  }
  // The index breaks ties, so equal names keep their stored order: "B", "a", "b" give ("b",0),
  // ("a",1), ("b",2) and come out as "a", "B", "b".
  std::sort(keys.begin(), keys.end());
  std::vector<Cluster> sorted;
  sorted.reserve(keys.size());
  for (const auto& [name, i] : keys) sorted.push_back(std::move(list.clusters[i]));
  list.clusters = std::move(sorted);
  return list;
}

Result<Cluster> Service::Current() const {
  auto reg = view();
  if (!reg) return fail(reg.error());
  const Registry& r = **reg;
  if (!r.active_cluster_id.empty()) {
    // An active id that matches no node falls through to "no active cluster selected", not
    // "cluster not found".
    if (auto found = findCluster(r.active_cluster_id, r)) return found->cluster;
  }
  return fail(ErrNoActiveClusterSelected);
}

Result<Cluster> Service::Get(std::string_view selector) const {
  auto reg = view();
  if (!reg) return fail(reg.error());
  auto found = findCluster(selector, **reg);
  if (!found) return fail(found.error());
  // Moves from findCluster's copy, so the shared registry stays untouched.
  return std::move(found->cluster);
}

Result<Cluster> Service::Use(std::string_view selector) const {
  Cluster chosen;
  auto reg = updateRegistry([&](Registry& r) -> base::Status {
    auto found = findCluster(selector, r);
    if (!found) return fail(found.error());
    // The id must be read before the next line moves the node away.
    r.active_cluster_id = found->cluster.id;
    chosen = std::move(found->cluster);
    return {};
  });
  if (!reg) return fail(reg.error());
  return chosen;
}

void Service::CloseTunnelClient(const std::string& cluster_id) {
  std::shared_ptr<TunnelClient> removed;
  {
    std::lock_guard lock(tunnel_mu_);
    auto it = tunnel_pool_.find(cluster_id);
    if (it == tunnel_pool_.end()) return;
    removed = std::move(it->second);
    tunnel_pool_.erase(it);
  }
  // Closing waits for the connection's owner thread; other nodes' pool
  // users must not wait with it.
  if (removed) removed->close();
}

Result<std::string> expandPath(std::string_view path) {
  std::string_view p = base::trimSpace(path);
  if (p.empty()) return fail("empty path");
  // Returned before the home lookup, so a path without a tilde works even when no home directory
  // is found.
  if (p.front() != '~') return std::string(p);
  auto home = base::env::homeDir();
  if (!home) return fail(home.error());
  if (p == "~") return *home;
  if (p.starts_with("~/")) return base::path::join({*home, p.substr(2)});
  return base::path::join({*home, p});
}

std::vector<std::string> splitNonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further newline, nl is npos and substr takes the rest, so an unterminated last
    // line is kept: "a\n\n b" yields "a" and "b".
    std::string_view line = text.substr(0, nl);
    if (auto t = base::trimSpace(line); !t.empty()) lines.emplace_back(t);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace tarvik::cluster

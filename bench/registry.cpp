// Saves and loads a registry of 1,000 fully populated nodes and times each
// operation, next to `jq .` on the same plaintext JSON as a yardstick (also
// the whole `tarvik cluster current` process against the whole jq one), and
// what the registry lock adds to a save (a locked Replace beside a bare
// Save, for the large registry and for a one-node one).
// Prints its figures; never fails a test run.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/process.h"

using namespace tarvik;
using Clock = std::chrono::steady_clock;

namespace {

cluster::Cluster fullNode(int i) {
  cluster::Cluster c;
  c.id = cluster::newClusterID();
  c.name = "node-" + std::to_string(i);
  c.host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  c.port = 22;
  c.user = "ops";
  c.transport = i % 2 ? "ipfabric" : "direct";
  c.auth_method = "key";
  c.key_path = "/home/ops/.ssh/id_ed25519";
  c.key_passphrase = "correct horse battery staple";
  c.alerts = cluster::defaultAlertPolicy();
  c.alerts.net_sustain_enabled = true;
  c.alerts.net_sustain_iface = "eth0";
  c.alerts.net_sustain_include = {"eth0", "eth1", "bond0"};
  c.alerts.net_sustain_exclude = {"lo", "docker0"};
  c.vm_alerts = {.enabled = true, .warn_on_shutoff = true, .min_running = 3};
  c.repo_tunnel = {.enabled = true, .proxy = "http://10.0.0.1:3128", .source = "gateway-1"};
  c.runbook_trigger.runbook_id = "restart-vms";
  c.runbook_trigger.last_triggered = base::Time::fromUnix(1760000000, 123456789);
  c.drift.baseline = {.enabled = true, .set_at = base::Time::fromUnix(1760000000),
                      .agent_version = "v0.2.0", .software = "kvm,lxc"};
  c.drift.ack_until = {{"agent_version", base::Time::fromUnix(1770000000)}};
  c.tags = {"prod", "rack-" + std::to_string(i % 40), "web"};
  for (int v = 0; v < 8; ++v) c.kvm_tags["vm-" + std::to_string(v)] = {"db", "tenant-a"};
  c.agent = {.installed = true, .version = "v0.2.0", .remote_binary = "/home/ops/.tarvik/bin/tarvik-agent",
             .remote_config = "/home/ops/.tarvik/run/agent.json", .remote_log = "/home/ops/.tarvik/log/agent.log",
             .remote_pid_file = "/home/ops/.tarvik/run/agent.pid", .listen_address = "0.0.0.0:19090",
             .port = 19090, .token = std::string(64, 'a'), .request_secret = std::string(64, 'b'),
             .tls_enabled = true, .tls_cert_path = "/home/ops/.tarvik/run/agent-cert.pem",
             .tls_key_path = "/home/ops/.tarvik/run/agent-key.pem", .tls_fingerprint = std::string(64, 'c'),
             .last_bootstrap_at = base::Time::fromUnix(1760000000, 5)};
  c.software = {.detected_at = base::Time::fromUnix(1760000000), .bird = true, .frr = false, .kvm = true,
                .lxc = true, .lxd = false,
                .versions = {{"bird", "BIRD 2.0.12"}, {"kvm", "QEMU emulator version 7.2.0"}, {"lxc", "5.0.2"}}};
  c.created_at = base::Time::fromUnix(1750000000);
  c.updated_at = base::Time::fromUnix(1760000000, 987654321);
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double perOpMillis(int rounds, F&& op) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) op();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("TARVIK_MASTER_KEY", (dir / "master.key").c_str(), 1);
  auto store = cluster::Store::NewStore((dir / "clusters.enc").string()).value();

  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < 1000; ++i) reg.clusters.push_back(fullNode(i));
  reg.active_cluster_id = reg.clusters[500].id;
  if (!store.Save(reg)) return 1;
  std::string json = cluster::encodeRegistryJson(reg).value();
  std::ofstream(dir / "plain.json") << json;

  const int rounds = 20;
  double save_ms = perOpMillis(rounds, [&] { (void)store.Save(reg); });
  // A first load, as every process makes, on a fresh handle; then a load of
  // the unchanged file on a handle that has read it once.
  double load_ms = perOpMillis(rounds, [&] {
    if (!cluster::Store::NewStore(store.Path()).value().Load()) std::abort();
  });
  (void)store.Load();
  double cached_ms = perOpMillis(rounds, [&] {
    if (!store.Load()) std::abort();
  });
  // Saves with and without the lock, taken in turn (first one, then the other) so that the disk's
  // flush times, which dominate, fall on both alike; medians.
  auto pair = [&](cluster::Registry& r, int n) {
    std::vector<double> bare, locked;
    for (int i = 0; i < n; ++i) {
      auto one_bare = [&] { bare.push_back(perOpMillis(1, [&] { (void)store.Save(r); })); };
      auto one_locked = [&] { locked.push_back(perOpMillis(1, [&] { (void)store.Replace(r); })); };
      // Which goes first alternates: a save right after another pays for
      // the journal commit the previous one started.
      if (i % 2) {
        one_bare();
        one_locked();
      } else {
        one_locked();
        one_bare();
      }
    }
    return std::pair{median(bare), median(locked)};
  };
  auto [big_bare, big_locked] = pair(reg, rounds);
  cluster::Registry small = cluster::newRegistry();
  small.clusters.push_back(fullNode(0));
  auto [small_bare, small_locked] = pair(small, 200);
  double lock_only_ms = perOpMillis(2000, [&] {
    if (!base::FileLock::acquire(store.LockPath(), std::chrono::seconds(1))) std::abort();
  });

  std::string jq = "jq . " + (dir / "plain.json").string() + " > /dev/null 2>&1";
  double jq_ms = perOpMillis(5, [&] { (void)std::system(jq.c_str()); });
  // Whole processes, taken in turn, on the large registry again; medians.
  // Both are started the same way, through the shell with the output
  // thrown away (a fork of this large process would copy its page tables
  // for one side only).
  if (!store.Save(reg)) return 1;
  const std::string current = "unset XDG_CONFIG_HOME; HOME='" + dir.string() + "' TARVIK_CONFIG='" + store.Path() +
                              "' TARVIK_MASTER_KEY='" + (dir / "master.key").string() +
                              "' NO_COLOR=1 '" + testing::tarvikBinary() +
                              "' cluster current > /dev/null";
  std::vector<double> current_runs, jq_runs;
  for (int i = 0; i < 30; ++i) {
    current_runs.push_back(perOpMillis(1, [&] {
      const int status = std::system(current.c_str());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tarvik cluster current failed (status %d)\n", status);
        std::abort();
      }
    }));
    jq_runs.push_back(perOpMillis(1, [&] { (void)std::system(jq.c_str()); }));
  }
  const double current_ms = median(current_runs), jq_process_ms = median(jq_runs);

  std::printf("registry: 1000 nodes, %.2f MB of JSON\n", static_cast<double>(json.size()) / 1e6);
  std::printf("save: %.2f ms/op\n", save_ms);
  std::printf("load (decrypt + parse + normalise): %.2f ms/op\n", load_ms);
  std::printf("load again, file unchanged: %.3f ms/op\n", cached_ms);
  std::printf("jq . on the plaintext: %.2f ms/op\n", jq_ms);
  std::printf("load / jq: %.3f\n", load_ms / jq_ms);
  std::printf("whole process (medians): `tarvik cluster current` %.2f ms, `jq .` %.2f ms, ratio %.3f (goal <= 0.2)\n",
              current_ms, jq_process_ms, current_ms / jq_process_ms);
  std::printf("save (1000 nodes, medians): %.2f ms/op under the lock, %.2f ms/op without (%+.3f ms)\n",
              big_locked, big_bare, big_locked - big_bare);
  std::printf("save (1 node, medians): %.3f ms/op under the lock, %.3f ms/op without (%+.3f ms)\n",
              small_locked, small_bare, small_locked - small_bare);
  std::printf("the lock alone (open, flock, close): %.4f ms/op\n", lock_only_ms);
  if (std::getenv("TARVIK_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  return 0;
}

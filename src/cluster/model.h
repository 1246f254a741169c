// The registry document and every record it holds. Records are plain values:
// operations load the registry, change a copy and save it whole. Every load
// and save passes the document through normalizeRegistry, so no record seen
// by an operation or written to disk lacks its defaults.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_codec.h"
#include "base/time.h"

namespace tarvik::cluster {

using base::Time;
using StringList = std::vector<std::string>;

inline constexpr std::int64_t kRegistryVersion = 8;

// Transport words: how the agent's HTTP interface is reached.
inline constexpr const char* kTransportDirect = "direct";
inline constexpr const char* kTransportIPFabric = "ipfabric";
// Authentication words.
inline constexpr const char* kAuthKey = "key";
inline constexpr const char* kAuthPassword = "password";

struct AlertPolicy {
  double cpu_warn_percent = 0;
  double ram_warn_percent = 0;
  double swap_warn_percent = 0;
  double disk_warn_percent = 0;
  double net_warn_mbps = 0;
  bool net_sustain_enabled = false;
  std::string net_sustain_iface;
  StringList net_sustain_include;
  StringList net_sustain_exclude;
  double net_sustain_mbps = 0;
  std::int64_t net_sustain_minutes = 0;
  std::int64_t net_sustain_cooldown_mins = 0;
  bool operator==(const AlertPolicy&) const = default;
};

struct VMAlertPolicy {
  bool enabled = false;
  bool warn_on_shutoff = false;
  std::int64_t min_running = 0;
  bool operator==(const VMAlertPolicy&) const = default;
};

struct AlertRoutingPolicy {
  bool critical_immediate = false;
  std::int64_t warning_batch_mins = 0;
  // The channel whose line set it last; blank for the terminal and in
  // registries written before origins were kept.
  std::string origin;
  bool operator==(const AlertRoutingPolicy&) const = default;
};

struct RepoTunnelState {
  bool enabled = false;
  std::string proxy;
  std::string source;
  bool operator==(const RepoTunnelState&) const = default;
};

struct RunbookTrigger {
  bool enabled = false;
  bool on_vm_shutoff = false;
  std::string runbook_id;
  std::int64_t cooldown_mins = 0;
  Time last_triggered;
  // The channel whose line set it last; blank for the terminal and in
  // registries written before origins were kept. The runbook it starts
  // runs with that channel's refusals.
  std::string origin;
  bool operator==(const RunbookTrigger&) const = default;
};

struct DriftBaseline {
  bool enabled = false;
  Time set_at;
  std::string agent_version;
  std::string software;
  bool operator==(const DriftBaseline&) const = default;
};

struct DriftControl {
  DriftBaseline baseline;
  // Keyed by issue kind (lower case).
  std::map<std::string, Time> ack_until;
  bool operator==(const DriftControl&) const = default;
};

struct AgentInstall {
  bool installed = false;
  std::string version;
  std::string remote_binary;
  std::string remote_config;
  std::string remote_log;
  std::string remote_pid_file;
  std::string listen_address;
  std::int64_t port = 0;
  std::string token;
  std::string request_secret;
  static constexpr std::array kSecretFields{&AgentInstall::token, &AgentInstall::request_secret};
  bool tls_enabled = false;
  std::string tls_cert_path;
  std::string tls_key_path;
  std::string tls_fingerprint;
  Time last_bootstrap_at;
  bool operator==(const AgentInstall&) const = default;
};

struct SoftwareInfo {
  Time detected_at;  // zero: never scanned
  bool bird = false;
  bool frr = false;
  bool kvm = false;
  bool lxc = false;
  bool lxd = false;
  // Tool name to its first version line.
  std::map<std::string, std::string> versions;
  bool operator==(const SoftwareInfo&) const = default;
};

struct Cluster {
  std::string id;
  std::string name;
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string transport;
  std::string auth_method;
  std::string password;
  std::string key_path;
  std::string key_passphrase;
  static constexpr std::array kSecretFields{&Cluster::password, &Cluster::key_passphrase};
  std::string key_passphrase_file;
  bool insecure_host_key = false;
  AlertPolicy alerts;
  VMAlertPolicy vm_alerts;
  AlertRoutingPolicy alert_routing;
  RepoTunnelState repo_tunnel;
  RunbookTrigger runbook_trigger;
  DriftControl drift;
  StringList tags;
  std::map<std::string, StringList> kvm_tags;
  AgentInstall agent;
  SoftwareInfo software;
  Time created_at;
  Time updated_at;
  bool operator==(const Cluster&) const = default;
};

struct Telegram {
  bool enabled = false;
  std::string token;
  static constexpr std::array kSecretFields{&Telegram::token};
  std::vector<std::int64_t> allowed_user_ids;
  Time updated_at;
  bool operator==(const Telegram&) const = default;
};

struct Locker {
  bool enabled = false;
  std::string password_hash;
  Time updated_at;
  bool operator==(const Locker&) const = default;
};

struct BackupTarget {
  std::string id;
  std::string name;
  std::string type;
  bool enabled = false;
  std::string sftp_host;
  std::int64_t sftp_port = 0;
  std::string sftp_user;
  std::string sftp_password;
  std::string sftp_key_path;
  std::string sftp_base_path;
  std::string s3_endpoint;
  std::string s3_region;
  std::string s3_bucket;
  std::string s3_prefix;
  std::string s3_access_key;
  std::string s3_secret_key;
  static constexpr std::array kSecretFields{&BackupTarget::sftp_password,
                                            &BackupTarget::s3_secret_key};
  bool s3_use_ssl = false;
  bool s3_path_style = false;
  Time created_at;
  Time updated_at;
  // The channel whose line added it; blank for the terminal and in
  // registries written before origins were kept: the operator's.
  std::string origin;
  bool operator==(const BackupTarget&) const = default;
};

struct BackupPlan {
  std::string id;
  std::string name;
  std::string cluster;
  std::string target_id;
  StringList paths;
  std::string every;  // duration text
  bool enabled = false;
  std::int64_t retain_days = 0;
  bool compress = false;
  Time last_run_at;
  std::string last_status;
  std::string last_archive;
  std::string last_error;
  Time created_at;
  Time updated_at;
  // The channel whose line added it, as for a target.
  std::string origin;
  bool operator==(const BackupPlan&) const = default;
};

struct BackupConfig {
  std::vector<BackupTarget> targets;
  std::vector<BackupPlan> plans;
  bool operator==(const BackupConfig&) const = default;
};

struct Registry {
  std::int64_t version = 0;
  std::string active_cluster_id;
  Telegram telegram;
  Locker locker;
  BackupConfig backups;
  std::vector<Cluster> clusters;
  bool operator==(const Registry&) const = default;
};

// Each secret field of a record, as its kSecretFields declares them (a
// record holding a secret lists its fields so, beside them): every view
// that shows a record masks these, and the workers' logs mask their stored
// values (registry_secrets.h). The records a record holds are walked by
// the functions below, not here.
template <class Record, class F>
void forEachSecretField(Record& record, F&& fn) {
  for (auto field : std::remove_const_t<Record>::kSecretFields) fn(record.*field);
}

// A node's secret fields: its own and its agent's.
template <class Node, class F>
requires std::same_as<std::remove_const_t<Node>, Cluster>
void forEachNodeSecret(Node& node, F&& fn) {
  forEachSecretField(node, fn);
  forEachSecretField(node.agent, fn);
}

// Every secret field of the registry: the bot's, each node's and each
// backup target's.
template <class Reg, class F>
requires std::same_as<std::remove_const_t<Reg>, Registry>
void forEachSecret(Reg& reg, F&& fn) {
  forEachSecretField(reg.telegram, fn);
  for (auto& node : reg.clusters) forEachNodeSecret(node, fn);
  for (auto& target : reg.backups.targets) forEachSecretField(target, fn);
}

// JSON forms, keys in the order above.
#define TARVIK_JSON_RECORD(T)                                                         \
  [[nodiscard]] base::Status readJson(base::json::Value v, T& out, std::string_view key); \
  void writeJson(base::JsonWriter& w, const T& value);
TARVIK_JSON_RECORD(AlertPolicy)
TARVIK_JSON_RECORD(VMAlertPolicy)
TARVIK_JSON_RECORD(AlertRoutingPolicy)
TARVIK_JSON_RECORD(RepoTunnelState)
TARVIK_JSON_RECORD(RunbookTrigger)
TARVIK_JSON_RECORD(DriftBaseline)
TARVIK_JSON_RECORD(DriftControl)
TARVIK_JSON_RECORD(AgentInstall)
TARVIK_JSON_RECORD(SoftwareInfo)
TARVIK_JSON_RECORD(Cluster)
TARVIK_JSON_RECORD(Telegram)
TARVIK_JSON_RECORD(Locker)
TARVIK_JSON_RECORD(BackupTarget)
TARVIK_JSON_RECORD(BackupPlan)
TARVIK_JSON_RECORD(BackupConfig)
TARVIK_JSON_RECORD(Registry)
#undef TARVIK_JSON_RECORD

// Decodes a whole registry document (no normalisation).
[[nodiscard]] base::Result<Registry> decodeRegistryJson(std::string_view text);
// The same, with `readable` bytes readable from text.data() (see json::parse).
[[nodiscard]] base::Result<Registry> decodeRegistryJson(std::string_view text,
                                                        std::size_t readable);
// The registry as whole-file JSON: two-space indent, no trailing line feed.
[[nodiscard]] base::Result<std::string> encodeRegistryJson(const Registry& reg);

}  // namespace tarvik::cluster

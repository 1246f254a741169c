// Every field of the registry, read from its JSON form with each field
// set: a field whose name speaks of a secret is either declared a secret
// on the model (kSecretFields, cluster/model.h) or written below as
// decided not to hold one, and each declared secret is masked on every
// channel that shows its record: the listings, --json, the chat's replies
// and the workers' logs. A new field of such a name fails here until
// someone decides which it is.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "bot_e2e_fixture.h"
#include "cluster/registry_secrets.h"
#include "cluster/service.h"
#include "support/secret_words.h"

namespace tarvik {
namespace {

// Fields whose names speak of a secret but hold none: a path, a switch,
// a key's public half, an identifier, and the locker's hash, which only
// checks a password.
const std::set<std::string> kFieldsHoldingNoSecret = {
    "key_path",      "key_passphrase_file", "insecure_host_key", "tls_key_path",
    "sftp_key_path", "s3_access_key",       "password_hash",
};

// A registry with every field of every record set (no field is left out
// of its JSON form), each secret to a value of its own.
cluster::Registry everyFieldSet() {
  const base::Time at = base::Time::fromUnix(1767225600);
  cluster::Registry reg{.version = cluster::kRegistryVersion, .active_cluster_id = "clu_0"};
  reg.telegram = {.enabled = true, .token = kToken, .allowed_user_ids = {kUser}, .updated_at = at};
  reg.locker = {.enabled = true, .password_hash = "scrypt$hash", .updated_at = at};
  cluster::Cluster c = testing::loopbackNode("clu_0", "n1");
  c.transport = cluster::kTransportDirect;
  c.auth_method = cluster::kAuthPassword;
  c.password = "NodePw-7q1";
  c.key_path = "/keys/id_n1";
  c.key_passphrase = "NodeKp-7q2";
  c.key_passphrase_file = "/keys/n1.pass";
  c.insecure_host_key = true;
  c.alerts = {.cpu_warn_percent = 90,
              .ram_warn_percent = 90,
              .swap_warn_percent = 50,
              .disk_warn_percent = 80,
              .net_warn_mbps = 900,
              .net_sustain_enabled = true,
              .net_sustain_iface = "eth0",
              .net_sustain_include = {"eth0"},
              .net_sustain_exclude = {"lo"},
              .net_sustain_mbps = 500,
              .net_sustain_minutes = 5,
              .net_sustain_cooldown_mins = 30};
  c.vm_alerts = {.enabled = true, .warn_on_shutoff = true, .min_running = 1};
  c.alert_routing = {.critical_immediate = true, .warning_batch_mins = 10, .origin = "telegram"};
  c.repo_tunnel = {.enabled = true, .proxy = "http://127.0.0.1:3128", .source = "gateway"};
  c.runbook_trigger = {.enabled = true,
                       .on_vm_shutoff = true,
                       .runbook_id = "rb1",
                       .cooldown_mins = 15,
                       .last_triggered = at,
                       .origin = "telegram"};
  c.drift = {
      .baseline = {.enabled = true, .set_at = at, .agent_version = "1.2.3", .software = "bird"},
      .ack_until = {{"agent", at}}};
  c.tags = {"edge"};
  c.kvm_tags = {{"vm1", {"web"}}};
  c.agent = {.installed = true,
             .version = "1.2.3",
             .remote_binary = "/home/u/.tarvik/bin/tarvik-agent",
             .remote_config = "/home/u/.tarvik/agent.json",
             .remote_log = "/home/u/.tarvik/log/agent.log",
             .remote_pid_file = "/home/u/.tarvik/run/agent.pid",
             .listen_address = "127.0.0.1:9443",
             .port = 9443,
             .token = "AgentTok-7q3",
             .request_secret = "AgentReq-7q4",
             .tls_enabled = true,
             .tls_cert_path = "/home/u/.tarvik/run/agent-cert.pem",
             .tls_key_path = "/home/u/.tarvik/run/agent-key.pem",
             .tls_fingerprint = "ab:cd",
             .last_bootstrap_at = at};
  c.software = {.detected_at = at,
                .bird = true,
                .frr = true,
                .kvm = true,
                .lxc = true,
                .lxd = true,
                .versions = {{"bird", "2.0"}}};
  c.created_at = c.updated_at = at;
  reg.clusters.push_back(c);
  reg.backups.targets.push_back({.id = "bt1",
                                 .name = "b1",
                                 .type = "sftp",
                                 .enabled = true,
                                 .sftp_host = "127.0.0.1",
                                 .sftp_port = 22,
                                 .sftp_user = "u",
                                 .sftp_password = "SftpPw-7q5",
                                 .sftp_key_path = "/keys/b1",
                                 .sftp_base_path = "/srv",
                                 .s3_endpoint = "127.0.0.1:9000",
                                 .s3_region = "eu",
                                 .s3_bucket = "bk",
                                 .s3_prefix = "p",
                                 .s3_access_key = "AKIDPUBLIC",
                                 .s3_secret_key = "S3Sec-7q6",
                                 .s3_use_ssl = true,
                                 .s3_path_style = true,
                                 .created_at = at,
                                 .updated_at = at,
                                 .origin = "chat"});
  reg.backups.plans.push_back({.id = "bp1",
                               .name = "p1",
                               .cluster = "clu_0",
                               .target_id = "bt1",
                               .paths = {"/etc"},
                               .every = "24h",
                               .enabled = true,
                               .retain_days = 7,
                               .compress = true,
                               .last_run_at = at,
                               .last_status = "ok",
                               .last_archive = "a.tar.gz",
                               .last_error = "none",
                               .created_at = at,
                               .updated_at = at,
                               .origin = "chat"});
  return reg;
}

// The secrets of the registry above, written out: the fields that must be
// declared.
const std::set<std::string> kSecretValues = {
    kToken, "NodePw-7q1", "NodeKp-7q2", "AgentTok-7q3", "AgentReq-7q4", "SftpPw-7q5", "S3Sec-7q6"};

// The number of fields of an aggregate record: the most values that
// initialise it, each standing in for a field of any type.
struct AnyField {
  template <class T>
  operator T() const;  // NOLINT: converts to every field's type
};
template <class T, class... Fields>
constexpr std::size_t fieldCount() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
    return fieldCount<T, Fields..., AnyField>();
  } else {
    return sizeof...(Fields);
  }
}

// Where each record stands in the JSON form of the registry above, and
// how many fields it has: each must be written, so none is left out of
// the walk.
struct RecordAt {
  const char* pointer;
  std::size_t fields;
};
const RecordAt kRecords[] = {
    {"", fieldCount<cluster::Registry>()},
    {"/telegram", fieldCount<cluster::Telegram>()},
    {"/locker", fieldCount<cluster::Locker>()},
    {"/backups", fieldCount<cluster::BackupConfig>()},
    {"/backups/targets/0", fieldCount<cluster::BackupTarget>()},
    {"/backups/plans/0", fieldCount<cluster::BackupPlan>()},
    {"/clusters/0", fieldCount<cluster::Cluster>()},
    {"/clusters/0/alerts", fieldCount<cluster::AlertPolicy>()},
    {"/clusters/0/vm_alerts", fieldCount<cluster::VMAlertPolicy>()},
    {"/clusters/0/alert_routing", fieldCount<cluster::AlertRoutingPolicy>()},
    {"/clusters/0/repo_tunnel", fieldCount<cluster::RepoTunnelState>()},
    {"/clusters/0/runbook_trigger", fieldCount<cluster::RunbookTrigger>()},
    {"/clusters/0/drift", fieldCount<cluster::DriftControl>()},
    {"/clusters/0/drift/baseline", fieldCount<cluster::DriftBaseline>()},
    {"/clusters/0/agent", fieldCount<cluster::AgentInstall>()},
    {"/clusters/0/software", fieldCount<cluster::SoftwareInfo>()},
};

// Each key of the JSON value, with the text it holds ("" for no text),
// lists and nested records walked.
void keysOf(base::json::Value v, std::vector<std::pair<std::string, std::string>>& out) {
  simdjson::dom::object obj;
  simdjson::dom::array arr;
  if (v.get_object().get(obj) == simdjson::SUCCESS) {
    for (auto [key, item] : obj) {
      std::string_view text;
      out.emplace_back(std::string(key),
                       item.get_string().get(text) == simdjson::SUCCESS ? std::string(text) : "");
      keysOf(item, out);
    }
  } else if (v.get_array().get(arr) == simdjson::SUCCESS) {
    for (auto item : arr) keysOf(item, out);
  }
}

TEST(RegistrySecretFieldsTest, EveryFieldThatSpeaksOfASecretIsDeclaredOrDecided) {
  const cluster::Registry reg = everyFieldSet();
  std::set<std::string> declared;
  cluster::forEachSecret(reg, [&](const std::string& s) { declared.insert(s); });
  EXPECT_EQ(declared, kSecretValues);

  auto text = cluster::encodeRegistryJson(reg);
  ASSERT_TRUE(text);
  simdjson::dom::parser parser;
  auto root = base::json::parse(parser, *text);
  ASSERT_TRUE(root);
  std::vector<std::pair<std::string, std::string>> keys;
  keysOf(*root, keys);
  std::string undecided;
  for (const auto& [key, value] : keys) {
    if (!testing::speaksOfASecret(key) || kFieldsHoldingNoSecret.contains(key)) continue;
    if (!declared.contains(value)) undecided += key + "\n";
  }
  EXPECT_EQ(undecided, "") << "declare these in kSecretFields or list them as no secret";
  // Every field of every record is in the form walked, the optional ones
  // too: a field added to a record must be set above.
  for (const RecordAt& record : kRecords) {
    simdjson::dom::object obj;
    ASSERT_EQ(root->at_pointer(record.pointer).get_object().get(obj), simdjson::SUCCESS)
        << record.pointer;
    EXPECT_EQ(obj.size(), record.fields) << "set every field of the record at " << record.pointer;
  }
}

class RegistrySecretChannelsTest : public BotE2ETest {};

TEST_F(RegistrySecretChannelsTest, EachDeclaredSecretIsMaskedOnEveryChannel) {
  seed({"n1"});
  startWorker();
  cluster::Registry reg = everyFieldSet();
  reg.locker = {};  // an engaged lock would ask for its password first
  ASSERT_TRUE(store().Save(reg));

  const std::vector<std::vector<std::string>> views[] = {
      {{"cluster", "show", "n1"}, {"--json", "cluster", "show", "n1"}},
      {{"cluster", "ls"}, {"--json", "cluster", "ls"}},
      {{"cluster", "current"}, {"--json", "cluster", "current"}},
      {{"cluster", "backup", "target", "ls"}, {"--json", "cluster", "backup", "target", "ls"}},
      {{"bot", "telegram", "show"}, {"--json", "bot", "telegram", "show"}},
  };
  for (const auto& pair : views) {
    for (const auto& view : pair) {
      auto shown = tg(view);
      EXPECT_EQ(shown.code, 0) << view.back() << shown.err;
      for (const auto& secret : kSecretValues)
        EXPECT_EQ((shown.out + shown.err).find(secret), std::string::npos)
            << ::testing::PrintToString(view) << " shows " << secret << "\n"
            << shown.out;
    }
  }
  // The views show the records whose secrets they mask.
  EXPECT_NE(tg({"--json", "cluster", "show", "n1"}).out.find("/keys/n1.pass"), std::string::npos);
  EXPECT_NE(tg({"--json", "cluster", "backup", "target", "ls"}).out.find("AKIDPUBLIC"),
            std::string::npos);

  for (const char* line : {"cluster show n1", "cluster ls", "cluster backup target ls"}) {
    auto got = say(kUser, kUser, line);
    ASSERT_EQ(got.size(), 1u) << line;
    const std::string reply = unescape(got[0].text);
    for (const auto& secret : kSecretValues)
      EXPECT_EQ(reply.find(secret), std::string::npos) << line << " shows " << secret << "\n"
                                                       << reply;
  }

  // A worker's log entry of anything that printed them.
  const cluster::Service service(store());
  for (const auto& secret : kSecretValues) {
    EXPECT_EQ(cluster::workerLogEntry(service, "task t ok: " + secret + " shown"),
              "task t ok: *** shown\n")
        << secret;
  }
}

}  // namespace
}  // namespace tarvik

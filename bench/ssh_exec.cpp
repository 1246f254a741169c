// Connect, authenticate by key and run `true`: our SSH layer against the
// OpenSSH client and against a plain libssh program doing the same steps,
// all on the same local sshd in one run. Prints medians and the ratios
// (goals: ours at most half the OpenSSH client's time, and at most 1.05×
// the plain libssh program's); never fails a test run.
#include <libssh/libssh.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "net/ssh/client.h"
#include "net/ssh/private_key.h"
#include "bench_util.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;
using bench::opensshOnce;

namespace {

constexpr int kRounds = 20;

bool oursOnce(const testing::Sshd& sshd, const std::string& user,
              const std::shared_ptr<const net::ssh::PrivateKey>& key) {
  auto client = net::ssh::dial(base::Context::background(),
                               {.host = "127.0.0.1",
                                .port = sshd.port(),
                                .user = user,
                                .auth = {net::ssh::AuthMethod::publicKey(key)},
                                .host_key = net::ssh::HostKeyPolicy::acceptAny()});
  if (!client) {
    std::fprintf(stderr, "ours: %s\n", client.error().message().c_str());
    return false;
  }
  auto ch = (*client)->exec(base::Context::background(), "true");
  bool ok = false;
  if (ch) {
    auto done = (*ch)->wait(base::Context::background());
    ok = done && net::ssh::exitError(*done).has_value();
  }
  (*client)->close();
  return ok;
}

// The same steps on bare libssh: the same key exchange, key auth, one
// session channel running `true`, its exit status, disconnect.
bool plainLibsshOnce(const testing::Sshd& sshd, const std::string& user, const std::string& key_path) {
  ssh_session s = ssh_new();
  if (s == nullptr) return false;
  int port = sshd.port();
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, "curve25519-sha256");
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  bool ok = false;
  ssh_key key = nullptr;
  if (ssh_connect(s) == SSH_OK &&
      ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK &&
      ssh_userauth_publickey(s, nullptr, key) == SSH_AUTH_SUCCESS) {
    ssh_channel ch = ssh_channel_new(s);
    if (ch != nullptr && ssh_channel_open_session(ch) == SSH_OK &&
        ssh_channel_request_exec(ch, "true") == SSH_OK) {
      char buf[256];
      while (ssh_channel_read(ch, buf, sizeof buf, 0) > 0) {
      }
      ok = ssh_channel_get_exit_status(ch) == 0;
      ssh_channel_close(ch);
    }
    if (ch != nullptr) ssh_channel_free(ch);
  }
  if (!ok) std::fprintf(stderr, "plain libssh: %s\n", ssh_get_error(s));
  ssh_key_free(key);
  ssh_disconnect(s);
  ssh_free(s);
  return ok;
}

}  // namespace

int main() {
  auto server = bench::BenchServer::start("ssh_exec");
  if (!server) return 0;
  const testing::Sshd* sshd = server->sshd.get();
  const std::string& user = server->user;
  auto key = net::ssh::PrivateKey::parse(base::fs::readFile(sshd->clientKeyPath()).value(), "");
  if (!key) {
    std::printf("ssh_exec: %s\n", key.error().message().c_str());
    return 0;
  }
  std::vector<double> ours, openssh, plain;
  oursOnce(*sshd, user, *key);  // warm-up: first fork of sshd, page cache
  opensshOnce(*sshd, user);
  plainLibsshOnce(*sshd, user, sshd->clientKeyPath());
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    if (!oursOnce(*sshd, user, *key)) return 0;
    auto t1 = Clock::now();
    if (!opensshOnce(*sshd, user)) {
      std::printf("ssh_exec: the OpenSSH client failed\n");
      return 0;
    }
    auto t2 = Clock::now();
    if (!plainLibsshOnce(*sshd, user, sshd->clientKeyPath())) {
      std::printf("ssh_exec: the plain libssh program failed\n");
      return 0;
    }
    auto t3 = Clock::now();
    ours.push_back(ms(t1 - t0));
    openssh.push_back(ms(t2 - t1));
    plain.push_back(ms(t3 - t2));
  }
  double a = median(ours), b = median(openssh), c = median(plain);
  std::printf("ssh_exec (user %s, %d rounds): connect + `true`\n", user.c_str(), kRounds);
  std::printf("  ours            median %7.2f ms\n", a);
  std::printf("  OpenSSH client  median %7.2f ms\n", b);
  std::printf("  plain libssh    median %7.2f ms\n", c);
  std::printf("  ratio ours/OpenSSH %.2f (goal <= 0.50)\n", b > 0 ? a / b : 0.0);
  std::printf("  ratio ours/plain libssh %.2f (goal <= 1.05)\n", c > 0 ? a / c : 0.0);
  return 0;
}

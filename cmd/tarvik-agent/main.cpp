// tarvik-agent --config <path>: serves the node's statistics to the tool
// over HTTP(S) in the foreground until terminated (TERM or INT).
#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "agentapi/version.h"
#include "api.h"
#include "config.h"
#include "hello_tag.h"
#include "server.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr, "usage: tarvik-agent --config <path>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever the node's login files set, nothing the agent makes is for
  // another account to read or change.
  ::umask(077);
  std::string config_path;
  if (argc == 3 &&
      (std::strcmp(argv[1], "--config") == 0 || std::strcmp(argv[1], "-config") == 0)) {
    config_path = argv[2];
  } else if (argc == 2 && std::strncmp(argv[1], "--config=", 9) == 0) {
    config_path = argv[1] + 9;
  } else {
    return usage();
  }
  if (config_path.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The agent is static: a node's openssl.cnf could name engines or
  // providers to dlopen, which a static executable must not do.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A handful of requests at a time need no per-thread malloc arenas, and
  // each arena would stay resident for the agent's whole life.
  mallopt(M_ARENA_MAX, 1);

  auto cfg = tarvik::agent::loadConfig(config_path);
  if (!cfg) {
    std::fprintf(stderr, "tarvik-agent: %s\n", cfg.error().message().c_str());
    return 1;
  }
  tarvik::agent::HelloTags hello_tags(cfg->request_secret);
  auto server = tarvik::agent::Server::listen({
      .listen_addr = cfg->listen_addr,
      .tls = cfg->tls_enabled,
      .cert_path = cfg->tls_cert_path,
      .key_path = cfg->tls_key_path,
      .known_operator =
          [&hello_tags](std::string_view protocol) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return hello_tags.known(protocol,
                                    std::chrono::duration_cast<std::chrono::seconds>(now).count());
          },
  });
  if (!server) {
    std::fprintf(stderr, "tarvik-agent: %s\n", server.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tarvik-agent %s listening on %s (%s)\n",
               tarvik::agentapi::expectedAgentVersion().c_str(), (*server)->address().c_str(),
               cfg->tls_enabled ? "https" : "http");
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                      files.rlim_cur < static_cast<rlim_t>(tarvik::agent::kOpenFilesNeeded)) {
    std::fprintf(stderr,
                 "tarvik-agent: open-file limit %llu is below the %d its connection limits need; "
                 "connections will be refused when files run out (raise it with ulimit -n)\n",
                 static_cast<unsigned long long>(files.rlim_cur), tarvik::agent::kOpenFilesNeeded);
  }
  std::fflush(stderr);

  tarvik::agent::Api api(*cfg, g_stop);
  // Start-up (the TLS library's set-up above all) touched code that
  // serving never runs again.
  tarvik::agent::releaseIdleMemory();
  (*server)->serve([&api](const auto& req, const auto& peer) { return api.handle(req, peer); },
                   g_stop);
  std::fprintf(stderr, "tarvik-agent: stopped\n");
  return 0;
}

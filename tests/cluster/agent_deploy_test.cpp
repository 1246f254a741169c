#include "cluster/agent_deploy.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "cluster/agent_deploy_script.h"
#include "crypto/crypto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvik::cluster {
namespace {

TEST(AgentDeployTest, MapRuntime) {
  struct Case {
    const char *os, *arch, *want_os, *want_arch, *error;
  };
  const Case cases[] = {
      {"Linux", "x86_64", "linux", "amd64", nullptr},
      {" Darwin\n", "arm64", "darwin", "arm64", nullptr},
      {"linux", "AARCH64", "linux", "arm64", nullptr},
      {"linux", "armv7l", "linux", "arm", nullptr},
      {"linux", "armv6l", "linux", "arm", nullptr},
      {"linux", "i686", "linux", "386", nullptr},
      {"linux", "amd64", "linux", "amd64", nullptr},
      {"FreeBSD", "x86_64", nullptr, nullptr, "unsupported remote OS \"FreeBSD\""},
      // The system is checked first.
      {"FreeBSD", "riscv64", nullptr, nullptr, "unsupported remote OS \"FreeBSD\""},
      {"Linux", "riscv64", nullptr, nullptr, "unsupported remote architecture \"riscv64\""},
  };
  for (const auto& c : cases) {
    auto r = mapRuntime(c.os, c.arch);
    if (c.error) {
      ASSERT_FALSE(r) << c.os << "/" << c.arch;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->os, c.want_os);
    EXPECT_EQ(r->arch, c.want_arch);
  }
}

TEST(AgentDeployTest, ParsePortFromListen) {
  struct Case {
    const char* listen;
    std::int64_t port;
    const char* error;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", 8080, nullptr},
      {"  127.0.0.1:19090 ", 19090, nullptr},
      {"", 19090, nullptr},
      {"   ", 19090, nullptr},
      {"[::1]:9443", 9443, nullptr},
      {":7000", 7000, nullptr},
      {"localhost", 0, "invalid listen address \"localhost\", expected host:port"},
      {"::1:80", 0, "invalid listen address \"::1:80\", expected host:port"},
      {"host:0", 0, "invalid listen port in \"host:0\""},
      {"host:70000", 0, "invalid listen port in \"host:70000\""},
      {"host:http", 0, "invalid listen port in \"host:http\""},
      {"host:", 0, "invalid listen port in \"host:\""},
      // Not host:port by the bracket rules, but exactly one colon.
      {"a]b:81", 81, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parsePortFromListen(c.listen);
    if (c.error) {
      ASSERT_FALSE(r) << c.listen;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.listen << ": " << r.error().message();
      EXPECT_EQ(*r, c.port) << c.listen;
    }
  }
}

std::string sha256Hex(std::string_view data) {
  return base::hexEncode(crypto::asText(crypto::sha256(data)));
}

TEST(AgentDeployTest, FingerprintCertPEM) {
  const std::string der = "not parsed, only hashed";
  const std::string body = base::base64Encode(der);
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string pem;
    std::string want;  // fingerprint, or the error text
    bool ok;
  };
  const Case cases[] = {
      {cert, sha256Hex(der), true},
      {"leading text\n" + cert + cert, sha256Hex(der), true},
      {"-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n" + cert,
       "decode remote agent TLS cert: unexpected PEM type \"PRIVATE KEY\"", false},
      {"", "decode remote agent TLS cert: no PEM block found", false},
      {"just text\n", "decode remote agent TLS cert: no PEM block found", false},
      // A block that is not base64 does not count; the next one does.
      {"-----BEGIN CERTIFICATE-----\n*&^\n-----END CERTIFICATE-----\n" + cert, sha256Hex(der), true},
      {"-----BEGIN CERTIFICATE-----\n" + body + "\n", "decode remote agent TLS cert: no PEM block found",
       false},
  };
  for (const auto& c : cases) {
    auto r = fingerprintCertPEM(c.pem);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

TEST(AgentDeployTest, TLSMaterialIsAFreshSelfSignedServerCertificate) {
  auto first = generateAgentTLSMaterial();
  ASSERT_TRUE(first) << first.error().message();
  auto second = generateAgentTLSMaterial();
  ASSERT_TRUE(second);
  EXPECT_NE(first->cert_pem, second->cert_pem);
  EXPECT_NE(first->key_pem, second->key_pem);
  EXPECT_NE(first->fingerprint, second->fingerprint);
  EXPECT_TRUE(first->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << first->key_pem;

  BIO* bio = BIO_new_mem_buf(first->cert_pem.data(), static_cast<int>(first->cert_pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(cert);

  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert.get(), &der);
  ASSERT_GT(der_len, 0);
  EXPECT_EQ(first->fingerprint, sha256Hex(std::string_view(reinterpret_cast<char*>(der), der_len)));
  OPENSSL_free(der);
  EXPECT_EQ(fingerprintCertPEM(first->cert_pem).value(), first->fingerprint);

  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
  EXPECT_STREQ(name, "/CN=tarvik-agent");
  X509_NAME_oneline(X509_get_issuer_name(cert.get()), name, sizeof name);
  EXPECT_STREQ(name, "/CN=tarvik-agent");

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "signed with its own key";

  std::uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
  EXPECT_LT(serial, std::uint64_t{1} << 62);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);
  EXPECT_NEAR(days * 86400 + secs, -600, 5);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert.get())), 1);
  EXPECT_NEAR(days * 86400.0 + secs, 3650 * 86400.0, 5);

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_check_host(cert.get(), "tarvik-agent", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);
}

TEST(AgentDeployTest, AgentConfigFile) {
  const std::string text = encodeAgentConfig({.listen_addr = "0.0.0.0:19090",
                                              .request_secret = "s<1>",
                                              .tls_cert_path = "/home/ops/.tarvik/run/agent-cert.pem",
                                              .tls_enabled = true,
                                              .tls_key_path = "/home/ops/.tarvik/run/agent-key.pem",
                                              .token = "t\"1"});
  EXPECT_EQ(text, R"({
  "listen_addr": "0.0.0.0:19090",
  "request_secret": "s\u003c1\u003e",
  "tls_cert_path": "/home/ops/.tarvik/run/agent-cert.pem",
  "tls_enabled": true,
  "tls_key_path": "/home/ops/.tarvik/run/agent-key.pem",
  "token": "t\"1"
}
)");
  auto back = decodeAgentConfig(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->token, "t\"1");
  EXPECT_EQ(back->request_secret, "s<1>");
  EXPECT_TRUE(back->tls_enabled);

  auto sparse = decodeAgentConfig(R"({"token":"x","extra":[1,2]})");
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->tls_enabled);
  EXPECT_EQ(sparse->listen_addr, "");

  // The file holds the token: no error may quote it.
  for (const char* bad : {R"({"token": "sekrit-token", oops})", R"({"token": "sekrit-token", "tls_enabled": "yes"})",
                          R"(["sekrit-token"])"}) {
    auto r = decodeAgentConfig(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().find("sekrit"), std::string::npos) << r.error().message();
  }
}

TEST(AgentDeployTest, PathsUnderTheRemoteHome) {
  auto p = agentPaths("/home/ops/");
  EXPECT_EQ(p.binary, "/home/ops/.tarvik/bin/tarvik-agent");
  EXPECT_EQ(stagedPath(p.binary, "d1"), "/home/ops/.tarvik/bin/tarvik-agent.d1.new");
  EXPECT_EQ(stagedPath(p.config, "d1"), "/home/ops/.tarvik/run/agent.json.d1.new");
  EXPECT_EQ(stagingMark(p, "d1"), "/home/ops/.tarvik/run/deploy.d1.staging");
  EXPECT_EQ(p.lock, "/home/ops/.tarvik/deploy.lock");
  EXPECT_EQ(p.result, "/home/ops/.tarvik/run/deploy.result");
  EXPECT_EQ(p.config, "/home/ops/.tarvik/run/agent.json");
  EXPECT_EQ(p.cert, "/home/ops/.tarvik/run/agent-cert.pem");
  EXPECT_EQ(p.key, "/home/ops/.tarvik/run/agent-key.pem");
  EXPECT_EQ(p.pid_file, "/home/ops/.tarvik/run/agent.pid");
  EXPECT_EQ(p.log, "/home/ops/.tarvik/log/agent.log");
  EXPECT_EQ(agentPaths("/").bin_dir, "/.tarvik/bin");
}

// One deployment, one limit: with a prebuilt agent the steps after the
// runtime check go on under the dial's limit; only after a local build is
// the node's limit counted again, from then.
TEST(AgentDeployTest, OnlyALocalBuildCountsTheNodesLimitAgain) {
  using Clock = base::Context::Clock;
  const auto limit = std::chrono::seconds(120);
  const auto ctx = base::Context::background();
  const auto first = base::Context::withTimeout(ctx, limit);
  // The clock moves on past the dial's start, so a limit begun now ends later.
  const auto begun = Clock::now();
  while (Clock::now() == begun) {
  }
  const auto after_build = Clock::now();
  EXPECT_EQ(nodeLimitAfterAgent(ctx, first, false, limit).deadline(), first.deadline());
  auto again = nodeLimitAfterAgent(ctx, first, true, limit).deadline();
  ASSERT_TRUE(again);
  EXPECT_GE(*again, after_build + limit);
  EXPECT_GT(*again, *first.deadline());
  first.cancel();
  EXPECT_TRUE(nodeLimitAfterAgent(ctx, first, false, limit).done()) << "it is the same limit";
}

// buildAgentBinary from a working directory holding a stand-in build script.
class AgentBuildTest : public ::testing::Test {
 protected:
  // A temporary-files directory of its own, so that builds of tests
  // running in parallel are never counted here.
  AgentBuildTest() : goos_("GOOS", "plan9"), cgo_("CGO_ENABLED", "1"), tmpdir_("TMPDIR", tmp_.path()) {}
  void SetUp() override { cwd_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(cwd_); }
  base::Result<BuiltAgent> buildIn(const std::string& dir) {
    std::filesystem::current_path(dir);
    return buildAgentBinary(base::Context::background(), "linux", "arm64");
  }
  std::vector<std::string> buildDirs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("tarvik-agent-build-")) out.push_back(e.path());
    return out;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv goos_, cgo_, tmpdir_;
  std::filesystem::path cwd_;
  testing::TempDir tree_;
};

TEST_F(AgentBuildTest, MissingSourceTreeFailsBeforeAnyWork) {
  auto r = buildIn(tree_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cmd/tarvik-agent not found; run bootstrap from project root or provide --agent-bin");
}

TEST_F(AgentBuildTest, TargetWordsReplaceTheEnvironmentsAndCleanupRemovesTheDirectory) {
  tree_.write("cmd/tarvik-agent/build.sh",
              "env | grep -E '^(GOOS|GOARCH|CGO_ENABLED)=' | sort > \"$1\"\n");
  auto r = buildIn(tree_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::path::dir(base::path::dir(r->path)), tmp_.path());
  EXPECT_TRUE(base::path::base(base::path::dir(r->path)).starts_with("tarvik-agent-build-"));
  EXPECT_EQ(base::fs::readFile(r->path).value(), "CGO_ENABLED=0\nGOARCH=arm64\nGOOS=linux\n");
  r->cleanup();
  EXPECT_FALSE(std::filesystem::exists(base::path::dir(r->path)));
  r->cleanup();  // a second call does nothing
  EXPECT_TRUE(buildDirs().empty());
}

TEST_F(AgentBuildTest, AFailedBuildReportsItsOutputAndLeavesNothing) {
  tree_.write("cmd/tarvik-agent/build.sh", "echo '  compiling failed  '\nexit 3\n");
  auto r = buildIn(tree_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "build agent failed: exit status 3: compiling failed; build it beforehand and pass "
            "--agent-bin <path>");
  EXPECT_TRUE(buildDirs().empty());
}

// A flooding build keeps the end of its output, where a compiler says what
// went wrong, from a character's start, and says how much it left out:
// 299,999 bytes of 9-byte lines with a 2-byte "é" (the last cut after its
// "é"), then the last line.
TEST_F(AgentBuildTest, AFloodingBuildKeepsTheEndOfItsOutputAndSaysWhatItLeftOut) {
  tree_.write("cmd/tarvik-agent/build.sh",
              "yes '\xc3\xa9-flood' | head -c 299999\nprintf '\\nthe last line\\n'\nexit 3\n");
  auto r = buildIn(tree_.path());
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // 300,014 bytes less the 65,536 kept is 234,478, which falls on the "é"'s
  // second byte: the kept end starts one byte later.
  const std::string head =
      "build agent failed: exit status 3: \u2026 234479 earlier bytes of its output left "
      "out\n-flood\n\xc3\xa9-flood\n";
  EXPECT_EQ(m.substr(0, head.size()), head);
  EXPECT_TRUE(m.ends_with("\xc3\xa9-flood\n\xc3\xa9\nthe last line; build it beforehand and pass "
                          "--agent-bin <path>"))
      << m.substr(m.size() - std::min<std::size_t>(m.size(), 200));
  EXPECT_EQ(m.size(), head.size() - std::string("-flood\n\xc3\xa9-flood\n").size() + 65535 - 1 +
                          std::string("; build it beforehand and pass --agent-bin <path>").size());
  EXPECT_TRUE(buildDirs().empty());
}

TEST_F(AgentBuildTest, ATreeWithoutTheScriptNamesItAndTheWayRound) {
  std::filesystem::create_directories(tree_.file("cmd/tarvik-agent"));
  auto r = buildIn(tree_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cmd/tarvik-agent/build.sh not found; run bootstrap from project root or provide "
            "--agent-bin");
  EXPECT_TRUE(buildDirs().empty());
}

// A build removes the directories that builds of ended processes left
// (a tool ended by a KILL cleans up nothing), and only those: not one whose
// process runs, nor one without the owner's number, nor a link.
TEST_F(AgentBuildTest, ABuildRemovesWhatEndedBuildsLeft) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Entry {
    const char* name;
    std::string owner;  // empty: no owner file
    bool kept;
  };
  const Entry entries[] = {
      {"tarvik-agent-build-gone01", std::to_string(gone), false},
      {"tarvik-agent-build-runs01", std::to_string(::getpid()), true},
      {"tarvik-agent-build-nopid1", "", true},
      {"other-build-gone01", std::to_string(gone), true},
  };
  for (const Entry& e : entries) {
    const std::string dir = base::path::join({tmp_.path(), e.name});
    std::filesystem::create_directory(dir);
    std::ofstream(base::path::join({dir, "tarvik-agent"})) << "built";
    if (!e.owner.empty()) std::ofstream(base::path::join({dir, "owner.pid"})) << e.owner << "\n";
  }
  testing::TempDir elsewhere;
  std::ofstream(elsewhere.file("owner.pid")) << gone << "\n";
  std::filesystem::create_directory_symlink(elsewhere.path(),
                                            tmp_.file("tarvik-agent-build-link01"));
  tree_.write("cmd/tarvik-agent/build.sh", ": > \"$1\"\n");
  auto r = buildIn(tree_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::fs::readFile(base::path::join({base::path::dir(r->path), "owner.pid"})).value(),
            std::to_string(::getpid()) + "\n");
  r->cleanup();
  for (const Entry& e : entries)
    EXPECT_EQ(std::filesystem::exists(tmp_.file(e.name)), e.kept) << e.name;
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("owner.pid")));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_.file("tarvik-agent-build-link01")));
}

// The build runs what the tree holds as this user, so it runs only from a
// tree that nobody else may change: each part owned by another account, or
// writable by others, is refused before anything of the tree runs.
TEST_F(AgentBuildTest, ATreeAnotherAccountMayChangeIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const std::string ran = tmp_.file("ran");
  const std::string script =
      tree_.write("cmd/tarvik-agent/build.sh", "touch '" + ran + "'\n: > \"$1\"\n");
  const std::string other_build = tmp_.file("foreign-build");
  std::filesystem::create_directories(other_build);
  ASSERT_EQ(::chown(other_build.c_str(), 65534, 65534), 0);
  const std::string nobody = base::env::accountName(65534);
  const std::string way = "; build it beforehand and pass --agent-bin <path>";
  struct Case {
    const char* name;
    std::string path;  // changed for the case, then set back
    bool chown_nobody;
    mode_t mode;  // 0: unchanged
    std::string build_dir;
    std::string want;
  };
  const Case cases[] = {
      {"the working directory owned by another", tree_.path(), true, 0, "",
       "refusing to build the agent: " + tree_.path() + " is owned by " + nobody +
           ", another user" + way},
      {"the working directory writable by all, even sticky", tree_.path(), false, 01777, "",
       "refusing to build the agent: " + tree_.path() +
           " may be written by other users (mode 1777)" + way},
      {"cmd writable by the group", tree_.file("cmd"), false, 0775, "",
       "refusing to build the agent: cmd may be written by other users (mode 0775)" + way},
      {"the script owned by another", script, true, 0, "",
       "refusing to build the agent: cmd/tarvik-agent/build.sh is owned by " + nobody +
           ", another user" + way},
      {"the build directory owned by another", "", false, 0, other_build,
       "refusing to build the agent: " + other_build + " is owned by " + nobody + ", another user" +
           way},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    if (!c.path.empty()) {
      ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
      if (c.chown_nobody) {
        ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
      }
      if (c.mode != 0) {
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
      }
    }
    std::optional<testing::ScopedEnv> build_env;
    if (!c.build_dir.empty()) build_env.emplace("TARVIK_BUILD_DIR", c.build_dir);
    auto r = buildIn(tree_.path());
    if (!c.path.empty()) {
      ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
      ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_TRUE(buildDirs().empty());
  }
  // Set back, the same tree builds.
  auto ok = buildIn(tree_.path());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(std::filesystem::exists(ran));
  ok->cleanup();
}

// A build that goes on (here a script whose child waits) ends, with its
// whole process group, at a stop or at the build's own limit.
TEST_F(AgentBuildTest, AStopOrTheBuildsLimitEndsTheWholeBuildAtOnce) {
  const std::string child = tree_.file("child.pid");
  tree_.write("cmd/tarvik-agent/build.sh", "sleep 300 &\necho $! > '" + child + "'\nwait\n");
  struct Case {
    const char* name;
    bool stop;
    std::string err;
  };
  const Case cases[] = {
      {"a stop", true, "build agent: interrupted"},
      {"the limit", false,
       "build agent: no result in 2s (context deadline exceeded); build it beforehand and pass "
       "--agent-bin <path>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(child.c_str());
    auto ctx = base::Context::withCancel(base::Context::background());
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        while (::access(child.c_str(), F_OK) != 0 && !ctx.done())
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ctx.cancel(base::Error::sentinel("interrupted"));
      });
    }
    std::filesystem::current_path(tree_.path());
    auto r = buildAgentBinary(ctx, "linux", "arm64",
                              c.stop ? kAgentBuildLimit : std::chrono::seconds(2));
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(buildDirs().empty());
    pid_t pid = 0;
    std::istringstream(base::fs::readFile(child).value_or("0")) >> pid;
    ASSERT_GT(pid, 0);
    // Killed, it is gone as soon as the kernel has delivered the kill.
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; ++i) {
      gone = !base::process::running(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(gone) << "the build's own child ended with it";
    ctx.cancel();
  }
}

}  // namespace
}  // namespace tarvik::cluster

// Authentication through a real sshd, and the credential rules that are
// settled before any connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cluster/transport.h"
#include "ssh_fixture.h"
#include "support/ports.h"

namespace tarvik::net {
namespace {

using tarvik::testing::generateKey;

// Makes a new limit at each call, so the ten seconds start with the dial or command that takes it
// and a slow case takes no time from the next.
base::Context tenSeconds() {
  return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
}

class AuthTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    // Pre-trust the server so each case is one plain dial.
    home_.write(".ssh/known_hosts", hostLine());
  }
};

TEST_F(AuthTest, KeysWithAndWithoutPassphrase) {
  // Both keys are locked with the same passphrase, one per file format. The passphrase file ends
  // in CRLF, which must not count as part of the passphrase, and gets mode 0600, since a file open
  // to others is refused.
  const std::string enc = home_.file("id_enc"), pem = home_.file("id_pem");
  ASSERT_TRUE(generateKey(enc, "ed25519", "s3cret"));
  ASSERT_TRUE(generateKey(pem, "rsa", "s3cret", /*pem=*/true));
  sshd()->authorize(enc + ".pub");
  sshd()->authorize(pem + ".pub");
  ::chmod(home_.write("pass.txt", "s3cret\r\n").c_str(), 0600);
  // The node is not saved: the way out is the connect line that keeps the
  // passphrase.
  const auto keep = [&](const std::string& key) {
    return "encrypted SSH key requires --key-passphrase: keep its passphrase with tarvik cluster "
           "connect --name local --host 127.0.0.1 --port " + std::to_string(sshd()->port()) +
           " --user " + node().user + " --auth key --key-path '" + key +
           "' --key-passphrase-file <file> --store-key-passphrase-file";
  };
  // A passphrase can come from the node's stored field, from a file the node names or from the
  // override given to the dial. Each case fills at most one of them, so an encrypted key that
  // connects shows that this source was used.
  struct Case {
    const char* name;
    std::string key_path;
    std::string stored_passphrase;
    std::string passphrase_file;
    std::string override_passphrase;
    std::string want_error;  // empty: connects
  };
  // The override connects despite the blanks around it, so they are trimmed. The case that is not
  // a key borrows the passphrase file, whose mode 0600 gets it past the permission check and on to
  // the parser.
  const Case cases[] = {
      {"plain key", sshd()->clientKeyPath(), "", "", "", ""},
      {"encrypted, no passphrase", enc, "", "", "", keep(enc)},
      {"encrypted, override", enc, "", "", "  s3cret ", ""},
      {"encrypted, stored", enc, "s3cret", "", "", ""},
      {"encrypted, file", enc, "", home_.file("pass.txt"), "", ""},
      {"encrypted, wrong", enc, "nope", "", "",
       "parse SSH key: ssh: decryption password incorrect"},
      {"encrypted PEM", pem, "s3cret", "", "", ""},
      {"encrypted PEM, no passphrase", pem, "", "", "", keep(pem)},
      {"missing file", home_.file("nope"), "", "", "",
       "read SSH key: open " + home_.file("nope") + ": no such file or directory"},
      {"not a key", home_.file("pass.txt"), "", "", "", "parse SSH key: ssh: no key found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = node();
    n.key_path = tc.key_path;
    n.key_passphrase = tc.stored_passphrase;
    n.key_passphrase_file = tc.passphrase_file;
    auto c = service_.dialSSH(tenSeconds(), "", tc.override_passphrase, n);
    if (tc.want_error.empty()) {
      EXPECT_TRUE(c) << c.error().message();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), tc.want_error);
    }
  }
}

TEST_F(AuthTest, Password) {
  std::string why;
  auto user = tarvik::testing::TempUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  auto n = node();
  n.user = user->name();
  n.auth_method = "password";
  n.password = user->password();
  auto ok = service_.dialSSH(tenSeconds(), "", "", n);
  ASSERT_TRUE(ok) << ok.error().message();
  // The dial shows that the password was taken; id -un shows that the session runs as that
  // account.
  auto out = cluster::runRemoteCommand(tenSeconds(), **ok, "id -un");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, user->name() + "\n");

  // The password argument wins over the node's own: n.password is still right here, yet the dial
  // is refused.
  auto bad = service_.dialSSH(tenSeconds(), "wrong", "", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "password], no supported methods remain; node local refused the password of user " +
                user->name() +
                ": check the user and the password, then register it with tarvik cluster connect "
                "--name local --host 127.0.0.1 --port " + std::to_string(sshd()->port()) +
                " --user <user> --auth password --store-password");
}

TEST_F(AuthTest, KeyboardInteractive) {
  std::string why;
  auto user = tarvik::testing::TempUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  tarvik::testing::TempDir dir;
  // This server takes the password by keyboard-interactive. The refusal below lists only none and
  // that method as attempted, so the plain password method was not tried.
  auto kbd = tarvik::testing::Sshd::start(dir.path(), {.kbd_interactive = true}, &why);
  ASSERT_TRUE(kbd) << why;
  auto n = node();
  n.port = kbd->port();
  n.user = user->name();
  n.auth_method = "password";
  n.password = user->password();
  // SetUp trusted the key of the fixture's sshd, not of this second server. The same flag then
  // shows up in the suggested connect line.
  n.insecure_host_key = true;
  auto ok = service_.dialSSH(tenSeconds(), "", "", n);
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << kbd->log();
  auto bad = service_.dialSSH(tenSeconds(), "wrong", "", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "keyboard-interactive], no supported methods remain; node local refused the password "
            "of user " + user->name() +
                ": check the user and the password, then register it with tarvik cluster connect "
                "--name local --host 127.0.0.1 --port " + std::to_string(kbd->port()) +
                " --user <user> --insecure-host-key --auth password --store-password");
}

// A relay in front of an SSH server that resets the client's connection
// once the key exchange is done: the first bytes the client sends after its
// NEWKEYS (its request for the authentication service) are answered with a
// TCP reset. One connection at a time.
class ResetAfterHandshake {
 public:
  // On failure port_ stays 0 and no thread is started; the test checks the port before it dials.
  // The thread starts last, when the fields it reads are set.
  explicit ResetAfterHandshake(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!tarvik::testing::bindFreePort(listener_) || ::listen(listener_, 4) != 0) return;
    port_ = tarvik::testing::boundPort(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResetAfterHandshake() {
    // The order matters: the flag ends the loops, the shutdown wakes a blocked accept, and the
    // descriptor is closed only after the join, so the thread cannot work on a number that has
    // since been given to another file.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // Opens one upstream connection for each client and hands both to relay(). However relay() ends,
  // and even if the server cannot be reached, the client is closed in the same way.
  void serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = tarvik::testing::loopbackAddress(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) relay(client, server);
      ::close(server);
      // Lingering switched on with a time of zero makes close() send a reset; an ordinary close
      // would look to the client like a normal end of stream.
      linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
    }
  }
  // Until the client sends past its NEWKEYS, or either side ends.
  void relay(int client, int server) {
    std::string pending;  // the client's bytes not yet passed on
    bool banner = false;
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The 200 ms limit is there for stop_: without it a quiet connection would keep this thread
      // in poll and the destructor in join.
      if (::poll(fds, 2, 200) < 0 || stop_) return;
      // Server bytes are passed on as they come; only the client's direction has to be cut into
      // packets to find its NEWKEYS.
      if (fds[1].revents != 0) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0 || ::write(client, buf, n) != n) return;
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      // One read may end inside a packet or hold several, so bytes gather here and the inner loop
      // takes off whole units while it can.
      pending.append(buf, n);
      // Plain packets until NEWKEYS: length, padding length, type.
      for (;;) {
        std::size_t whole = 0;
        bool newkeys = false;
        // The client's identification line comes first and has no packet framing, so it is cut at
        // the line feed and not by a length.
        if (!banner) {
          auto eol = pending.find('\n');
          if (eol == std::string::npos) break;
          banner = true;
          whole = eol + 1;
        } else {
          if (pending.size() < 6) break;
          const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
          // The length field does not count its own 4 bytes. A NEWKEYS packet that starts 00 00 00
          // 0c 0a 15 gives whole = 4 + 12 = 16 and type 21 in byte 5.
          whole = 4 + ((std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
          if (pending.size() < whole) break;
          newkeys = b[5] == 21;
        }
        // NEWKEYS itself is passed on too, so the server can complete the key exchange.
        if (::write(server, pending.data(), whole) != static_cast<ssize_t>(whole)) return;
        pending.erase(0, whole);
        if (!newkeys) continue;
        // Whatever follows is encrypted: wait for it, then reset.
        while (pending.empty()) {
          // Server bytes still flow here, as the client may need the rest of the server's
          // handshake before it sends anything encrypted. The client's own bytes go no further
          // than pending, and the first of them ends the wait.
          pollfd more[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
          if (::poll(more, 2, 200) < 0 || stop_) return;
          if (more[1].revents != 0) {
            ssize_t k = ::read(server, buf, sizeof buf);
            if (k <= 0 || ::write(client, buf, k) != k) return;
          }
          if (more[0].revents != 0) {
            ssize_t k = ::read(client, buf, sizeof buf);
            if (k <= 0) return;
            pending.append(buf, k);
          }
        }
        return;
      }
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connection reset while the user authenticates ends the dial with the
// connection's own error, not with the dial's limit.
TEST_F(AuthTest, AResetDuringAuthenticationEndsTheDialAtOnce) {
  ResetAfterHandshake relay(sshd()->port());
  ASSERT_GT(relay.port(), 0);
  auto n = node();
  n.port = relay.port();
  // The name looked up in known_hosts includes any port other than 22, so the trust given to the
  // sshd's port does not extend to the relay's.
  n.insecure_host_key = true;
  // Kept in a variable so that the last check can ask whether the limit had run out when the dial
  // returned.
  auto dial = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(20));
  auto c = service_.dialSSH(dial, "", "", n);
  ASSERT_FALSE(c);
  const std::string said = c.error().message();
  EXPECT_FALSE(base::is(c.error(), base::ErrDeadlineExceeded)) << said;
  EXPECT_EQ(said.find("no reply"), std::string::npos) << said;
  EXPECT_FALSE(dial.done()) << said;
}

TEST(SshAuthMethodsTest, RulesBeforeAnyConnection) {
  tarvik::testing::TempDir dir;
  // HOME points to an empty directory, so nothing under the real home can affect the outcome.
  tarvik::testing::ScopedEnv home("HOME", dir.path());
  struct Case {
    const char* name;
    std::string method, key_path, password;
    std::string want;
  };
  // Blanks alone count as no key path, and the method name is matched with its case.
  const Case cases[] = {
      {"key without path", "key", "  ", "", "key auth selected but key path is empty"},
      {"password without password", "password", "", "",
       "password auth selected but password is empty; provide --password"},
      {"capital P", "Password", "", "pw", "unsupported auth method \"Password\""},
  };
  for (const auto& tc : cases) {
    cluster::Cluster c;
    c.auth_method = tc.method;
    c.key_path = tc.key_path;
    auto m = cluster::sshAuthMethods(tc.password, "", c);
    ASSERT_FALSE(m) << tc.name;
    EXPECT_EQ(m.error().message(), tc.want) << tc.name;
  }
  cluster::Cluster c;
  c.auth_method = "password";
  auto m = cluster::sshAuthMethods("pw", "", c);
  ASSERT_TRUE(m);
  // One password gives two methods in a fixed order, password first, so it also serves a server
  // that offers only keyboard-interactive.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].kind, ssh::AuthMethod::Kind::kPassword);
  EXPECT_EQ((*m)[1].kind, ssh::AuthMethod::Kind::kKeyboardInteractive);
}

TEST(PassphraseFileTest, TrailingLineEndsOnly) {
  tarvik::testing::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
    std::string want_error;
  };
  // Only line ends at the very end are cut: both newlines after " sp ace " go, while the outer
  // blanks stay as part of the passphrase. A file of nothing but line ends is an error, not an
  // empty passphrase.
  const Case cases[] = {
      {"secret\r\n", "secret", ""},
      {" sp ace \n\n", " sp ace ", ""},
      {"\r\n\n", "", "key passphrase file is empty"},
  };
  for (const auto& tc : cases) {
    auto p = dir.write("pp", tc.content);
    ::chmod(p.c_str(), 0600);
    auto got = cluster::readStoredKeyPassphraseFile(p);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.want_error);
    }
  }
  auto missing = cluster::readStoredKeyPassphraseFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read key passphrase file: open " + dir.file("none") + ": no such file or directory");
}

// A private key or a passphrase file that group or others may read or
// write is refused, as OpenSSH refuses an unprotected key, with the chmod
// that mends it; so is one that is no regular file, without waiting on it.
TEST(KeyFileModeTest, OnlyAFileOfTheOwnersAloneIsUsed) {
  tarvik::testing::TempDir dir;
  const std::string key = dir.file("id_ed25519");
  ASSERT_TRUE(tarvik::testing::generateKey(key, "ed25519", ""));
  const std::string phrase = dir.write("phrase", "pw\n");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viaKey = [](const std::string& path) -> base::Status {
    cluster::Cluster c;
    c.auth_method = "key";
    c.key_path = path;
    auto m = cluster::sshAuthMethods("", "", c);
    if (!m) return base::fail(m.error());
    return {};
  };
  auto viaPhrase = [](const std::string& path) -> base::Status {
    auto p = cluster::readStoredKeyPassphraseFile(path);
    if (!p) return base::fail(p.error());
    return {};
  };
  struct Case {
    const char* name;
    std::function<base::Status(const std::string&)> use;
    std::string path;
    mode_t mode;
    std::string want;  // "" when it is used
  };
  const std::string rule = "group or others may ";
  // The FIFO has mode 0600, so its type is the only ground for refusal. Mode 0666 opens both
  // reading and writing, and the message names reading; 0620 lets the group write only, and the
  // message says so.
  const Case cases[] = {
      {"key 0600", viaKey, key, 0600, ""},
      {"key 0400", viaKey, key, 0400, ""},
      {"key 0644", viaKey, key, 0644,
       "read SSH key: refusing SSH private key " + key + ": " + rule +
           "read it (mode 0644); make it private with: chmod 600 '" + key + "'"},
      {"key 0620", viaKey, key, 0620,
       "read SSH key: refusing SSH private key " + key + ": " + rule +
           "write it (mode 0620); make it private with: chmod 600 '" + key + "'"},
      {"key FIFO", viaKey, fifo, 0600,
       "read SSH key: refusing SSH private key " + fifo + ": it is a FIFO, not a regular file"},
      {"phrase 0600", viaPhrase, phrase, 0600, ""},
      {"phrase 0666", viaPhrase, phrase, 0666,
       "read key passphrase file: refusing key passphrase file " + phrase + ": " + rule +
           "read it (mode 0666); make it private with: chmod 600 '" + phrase + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set just before each use, because several cases share one file and differ only in its mode.
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    auto st = c.use(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(CredentialFingerprintTest, TransportAndInsecureDoNotCount) {
  cluster::Cluster a;
  a.host = "h";
  a.port = 22;
  a.user = "u";
  a.auth_method = "password";
  a.password = "p";
  // b differs from a only in how the node is reached, d only in the password, so each comparison
  // below tests one kind of change.
  cluster::Cluster b = a;
  b.transport = "ipfabric";
  b.insecure_host_key = true;
  cluster::Cluster d = a;
  d.password = "q";
  EXPECT_EQ(cluster::credentialFingerprint(a).size(), 16u);
  EXPECT_EQ(cluster::credentialFingerprint(a), cluster::credentialFingerprint(b));
  EXPECT_NE(cluster::credentialFingerprint(a), cluster::credentialFingerprint(d));
  // SHA-256 of "h|22|u|password|p|||", first 8 bytes.
  EXPECT_EQ(cluster::credentialFingerprint(a), "1049ac637ac6cb5c");
}

TEST(AddressTest, ConnectionAndKnownHostForms) {
  // The address to connect to carries the port in each case, with an IPv6 host in brackets so that
  // its colons cannot be taken for the port's. The known_hosts form leaves out port 22 and the
  // brackets with it; another port puts brackets around even a plain name, as in [node1]:2200.
  EXPECT_EQ(cluster::sshConnectionAddress("node1", 22), "node1:22");
  EXPECT_EQ(cluster::knownHostAddress("node1", 22), "node1");
  EXPECT_EQ(cluster::sshConnectionAddress("node1", 2200), "node1:2200");
  EXPECT_EQ(cluster::knownHostAddress("node1", 2200), "[node1]:2200");
  EXPECT_EQ(cluster::sshConnectionAddress("fe80::1", 22), "[fe80::1]:22");
  EXPECT_EQ(cluster::knownHostAddress("fe80::1", 22), "fe80::1");
  EXPECT_EQ(cluster::sshConnectionAddress("fe80::1", 2222), "[fe80::1]:2222");
  EXPECT_EQ(cluster::knownHostAddress("fe80::1", 2222), "[fe80::1]:2222");
}

}  // namespace
}  // namespace tarvik::net

// A node whose SSH host key changed is refused with the line that lists it
// and the ssh-keygen call that removes it, as OpenSSH words it; the call, run
// as given, is the way back in.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sshd_e2e_fixture.h"
#include "support/sshd.h"

namespace tarvik {
namespace {

using testing::readAll;

class RefusalHintsTest : public SshdE2ETest {
 protected:
  std::string knownHosts() const { return home_.file(".ssh/known_hosts"); }
  // A new ed25519 key, kept under `file`, as a known_hosts key field pair.
  std::string newKey(const std::string& file) {
    const std::string path = home_.file(file);
    EXPECT_TRUE(testing::generateKey(path, "ed25519", ""));
    const std::string pub = readAll(path + ".pub");
    return pub.substr(0, pub.find(" tarvik-test"));
  }
};

TEST_F(RefusalHintsTest, AChangedHostKeyNamesTheLineAndTheWayOut) {
  const std::string name = "[127.0.0.1]:" + port();
  std::ofstream(knownHosts(), std::ios::trunc)
      << "# kept by hand\nother.example " << newKey("other_key") << "\n"
      << name << " " << newKey("old_key") << "\n";
  const std::string file = knownHosts();
  const std::string remove = "ssh-keygen -f '" + file + "' -R '" + name + "'";

  auto refused = run({"cluster", "exec", "n1", "--", "echo", "ok"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "exec: ssh: handshake failed: knownhosts: key mismatch: " + name +
                             " is listed with another key in " + file +
                             ":3; if the node's key was changed on purpose, remove the old one "
                             "with " + remove + "\n");

  auto removed = testing::runProcess({"/bin/sh", "-c", remove}, processOptions());
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(readAll(file).find(name), std::string::npos) << readAll(file);
  auto again = run({"cluster", "exec", "n1", "--", "echo", "ok"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "ok\n");
}


// Credentials the node refuses: the error as it was, then who was refused
// where and the set-auth call that stores the right ones.
TEST_F(RefusalHintsTest, RefusedCredentialsNameTheUserTheNodeAndSetAuth) {
  // A key the node does not know.
  newKey("stranger_key");
  ASSERT_EQ(run({"cluster", "set-auth", "n1", "--key-path", home_.file("stranger_key")}).code, 0);
  struct Case {
    std::string node, hint;
  };
  std::vector<Case> cases = {
      {"n1", "; node n1 refused the key of user " + user() + ": if " + user() +
                 " is the right user, set the right key with tarvik cluster set-auth --key-path "
                 "<file> n1; else register the node again with the right user: tarvik cluster "
                 "connect --name n1 --host 127.0.0.1 --port " + port() +
                 " --user <user> --auth key --key-path <file> --force"}};

  testing::TempDir password_dir;
  std::string why;
  auto password_sshd = testing::Sshd::start(password_dir.path(), {.password = true}, &why);
  auto account = password_sshd ? testing::TempUser::create(&why) : nullptr;
  if (account) {
    ASSERT_EQ(run({"cluster", "connect", "--name", "q2", "--host", "127.0.0.1", "--port",
                   std::to_string(password_sshd->port()), "--user", account->name(), "--auth",
                   "password", "--password", "not-" + account->password(), "--store-password",
                   "--skip-check", "--insecure-host-key"})
                  .code,
              0);
    cases.push_back({"q2", "; node q2 refused the password of user " + account->name() +
                         ": if " + account->name() +
                         " is the right user, set the right password with tarvik cluster "
                         "set-auth --store-password q2; else register the "
                         "node again with the right user: tarvik cluster connect --name q2 --host "
                         "127.0.0.1 --port " + std::to_string(password_sshd->port()) +
                         " --user <user> --insecure-host-key --auth password --store-password "
                         "--force"});
  }
  for (const auto& c : cases) {
    auto r = run({"cluster", "exec", c.node, "--", "echo", "ok"});
    EXPECT_EQ(r.code, 1) << c.node;
    EXPECT_TRUE(r.err.starts_with("exec: ssh: handshake failed: ssh: unable to authenticate, "
                                  "attempted methods [none "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("], no supported methods remain" + c.hint + "\n")) << r.err;
  }
  if (!account) GTEST_SKIP() << "the password case needs a throw-away account: " << why;
}

// A node that offers no password method at all: no password can pass, and
// the way out is the key it does take.
TEST_F(RefusalHintsTest, ANodeWithoutPasswordLoginNamesTheKeyWayOut) {
  ASSERT_EQ(run({"cluster", "set-auth", "n1", "--auth", "password", "--password", "pw",
                 "--store-password"})
                .code,
            0);
  auto r = run({"cluster", "exec", "n1", "--", "echo", "ok"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "exec: ssh: handshake failed: ssh: unable to authenticate, attempted methods "
            "[none], no supported methods remain; node n1 offers no password method to "
            "user " +
                user() + ": switch to its key with tarvik cluster set-auth --auth key n1\n");
  // The call named, run as given, is the way back in.
  ASSERT_EQ(run({"cluster", "set-auth", "--auth", "key", "n1"}).code, 0);
  auto again = run({"cluster", "exec", "n1", "--", "echo", "ok"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "ok\n");
}

// A node not yet saved has no set-auth to mend it: the way out is the
// connect line with the options that would work, the user in doubt where
// the node refused it.
TEST_F(RefusalHintsTest, ANodeNotYetSavedNamesTheConnectLine) {
  newKey("stranger_key");
  const std::string at = " --host 127.0.0.1 --port " + port();
  struct Case {
    const char* what;
    std::vector<std::string> auth;
    std::string hint;
  };
  const Case cases[] = {
      {"no password method", {"--auth", "password", "--password", "pw"},
       "; node pa offers no password method to user " + user() +
           ": switch to its key with tarvik cluster connect --name pa" + at + " --user " + user() +
           " --auth key --key-path <file>"},
      {"a key it refuses", {"--key-path", home_.file("stranger_key")},
       "; node pa refused the key of user " + user() +
           ": check the user and the key, then register it with tarvik cluster connect --name "
           "pa" + at + " --user <user> --auth key --key-path <file>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"cluster", "connect", "--name", "pa", "--host", "127.0.0.1",
                                     "--port",  port(),    "--user", user()};
    args.insert(args.end(), c.auth.begin(), c.auth.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(c.hint + "\n")) << r.err;
    EXPECT_EQ(run({"cluster", "show", "pa"}).code, 1) << "nothing is saved";
  }
}

// A key with a passphrase and none given: the quoted error, then the call
// that keeps the passphrase, which, run as printed, lets the node in.
TEST_F(RefusalHintsTest, AKeyWithoutItsPassphraseNamesTheCallThatKeepsIt) {
  const std::string key = home_.file("locked_key");
  std::filesystem::copy_file(shared().sshd->clientKeyPath(), key);
  ::chmod(key.c_str(), 0600);
  ASSERT_EQ(testing::runProcess({"/usr/bin/ssh-keygen", "-q", "-p", "-N", "s3same", "-P", "", "-f", key},
                                processOptions())
                .code,
            0);
  const std::string pass = home_.file("locked_key.pass");
  std::ofstream(pass) << "s3same\n";
  ::chmod(pass.c_str(), 0600);

  auto unsaved = run({"cluster", "connect", "--name", "pb", "--host", "127.0.0.1", "--port", port(),
                      "--user", user(), "--key-path", key});
  EXPECT_EQ(unsaved.code, 1);
  EXPECT_TRUE(unsaved.err.ends_with(
      "encrypted SSH key requires --key-passphrase: keep its passphrase with tarvik cluster "
      "connect --name pb --host 127.0.0.1 --port " + port() + " --user " + user() +
      " --auth key --key-path '" + key +
      "' --key-passphrase-file <file> --store-key-passphrase-file\n"))
      << unsaved.err;

  ASSERT_EQ(run({"cluster", "set-auth", "n1", "--key-path", key}).code, 0);
  auto saved = run({"cluster", "exec", "n1", "--", "echo", "ok"});
  EXPECT_EQ(saved.code, 1);
  EXPECT_EQ(saved.err,
            "exec: encrypted SSH key requires --key-passphrase: keep its passphrase with tarvik "
            "cluster set-auth --key-passphrase-file <file> --store-key-passphrase-file n1\n");
  ASSERT_EQ(run({"cluster", "set-auth", "--key-passphrase-file", pass, "--store-key-passphrase-file",
                 "n1"})
                .code,
            0);
  auto again = run({"cluster", "exec", "n1", "--", "echo", "ok"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "ok\n");
}

// An agent that does not answer: the error as it was, then the address
// asked and the commands that put the agent back: adopt-auth for one that
// another workstation deployed again (on another port), bootstrap. It
// never sends the operator to `agent status`, which says the same.
TEST_F(RefusalHintsTest, AnAgentThatDoesNotAnswerNamesTheAddressAndTheWayOut) {
  auto reg = store().Load().value();
  // Nothing listens on port 1 of the loopback.
  reg.clusters[0].agent = {.installed = true, .port = 1, .token = "t"};
  ASSERT_TRUE(store().Save(reg));
  const std::string way_out =
      "; no agent answers at 127.0.0.1:1: if another workstation deployed it again, pin it with "
      "tarvik cluster agent adopt-auth n1, else install it with tarvik cluster bootstrap n1";
  auto r = run({"cluster", "stats", "--once", "n1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Couldn't connect to server; "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("cluster stats: Get \"http://127.0.0.1:1/api/v1/stats\": "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(way_out + "\n")) << r.err;
  auto status = run({"cluster", "agent", "status", "n1"});
  const std::string told = status.out + status.err;
  EXPECT_NE(told.find("adopt-auth n1"), std::string::npos) << told;
  EXPECT_EQ(told.find("cluster agent status"), std::string::npos) << told;
}

}  // namespace
}  // namespace tarvik

// Node registration commands end to end against a real sshd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/env.h"
#include "e2e_fixture.h"
#include "support/sshd.h"

namespace tarvik {
namespace {

using testing::readAll;

// Runs the node registration commands as separate processes against an sshd started for each test,
// and checks the exit code, the printed text and then the registry read back through store(). The
// tests share one base command line, which they extend by appending options or change by
// overwriting a value at a fixed position. Most cases go through a real login. The interrupt test
// also uses a listener that accepts and stays silent, so that a probe can be caught while it
// waits.
class RegistrationTest : public E2ETest {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = testing::Sshd::start(server_dir_.path(), {}, &why);
    // A skip in SetUp keeps the test body from running, so the tests use sshd_ without checking it
    // for null.
    if (!sshd_) GTEST_SKIP() << "sshd could not start: " << why;
  }
  // The order is part of the contract: tests overwrite the port value at index 7 and the user
  // value at index 9. An option inserted before those would shift them and change the wrong
  // argument.
  std::vector<std::string> connectArgs(const std::string& name) {
    return {"cluster", "connect", "--name", name, "--host", "127.0.0.1", "--port", std::to_string(sshd_->port()),
            "--user", base::env::currentUserName(), "--key-path", sshd_->clientKeyPath()};
  }
  // Members are destroyed in reverse order, so sshd_, declared last, goes before the directory it
  // was started in. password_dir_ is a member for a similar reason: it outlives the second sshd,
  // which is local to one test.
  testing::TempDir server_dir_, password_dir_;
  std::unique_ptr<testing::Sshd> sshd_;
};

TEST_F(RegistrationTest, ConnectProbesStoresAndLearnsTheHostKey) {
  auto r = run(connectArgs("local"));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string user = base::env::currentUserName();
  // The probe time differs from run to run, so the output is checked as a fixed start and a fixed
  // end around the number.
  EXPECT_TRUE(r.out.starts_with("Connected \"local\" -> " + user + "@127.0.0.1:" + std::to_string(sshd_->port()) +
                                "\nSSH probe: OK ("))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("ms)\nActive cluster: local\n")) << r.out;
  // The whole file is compared, so the connect must have added exactly one entry. The host stands
  // in brackets with its port because known_hosts uses that form for ports other than 22.
  EXPECT_EQ(readAll(home_.file(".ssh/known_hosts")),
            "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + sshd_->hostKey() + "\n");

  auto reg = store().Load().value();
  ASSERT_EQ(reg.clusters.size(), 1u);
  const auto& c = reg.clusters[0];
  EXPECT_EQ(reg.active_cluster_id, c.id);
  EXPECT_EQ(c.key_path, sshd_->clientKeyPath());
  EXPECT_EQ(c.transport, "direct");
  EXPECT_FALSE(c.software.detected_at.isZero());

  // Names clash regardless of case: "LOCAL" is refused because of "local", and the message quotes
  // the name as typed.
  auto dup = run(connectArgs("LOCAL"));
  EXPECT_EQ(dup.code, 1);
  EXPECT_EQ(dup.err, "connect cluster: cluster with name \"LOCAL\" already exists, use --force to overwrite\n");
  // Here the name is new but user, host and port equal those of "local", so the target check
  // refuses it and names the node that holds the target.
  auto target = run(connectArgs("other"));
  EXPECT_EQ(target.code, 1);
  EXPECT_EQ(target.err, "connect cluster: cluster with target " + user + "@127.0.0.1:" +
                            std::to_string(sshd_->port()) +
                            " already exists: it is node \"local\"\n");
}

TEST_F(RegistrationTest, CurrentUseDisconnectAndSetAuth) {
  ASSERT_EQ(run(connectArgs("a")).code, 0);
  auto second = connectArgs("b");
  second.push_back("--skip-check");
  second[7] = "1";  // another target: port 1 answers nothing, but nothing is probed
  ASSERT_EQ(run(second).code, 0);

  auto current = run({"cluster", "current"});
  // The last node connected becomes the active one, so "b" is current although "a" was there
  // first.
  EXPECT_EQ(current.out, "b (" + base::env::currentUserName() + "@127.0.0.1:1)\n");
  // The lookup ignores case, and the answer shows the stored spelling "a", not the "A" that was
  // typed.
  EXPECT_EQ(run({"cluster", "use", "A"}).out, "Active cluster is now \"a\"\n");
  // The same plain sentence is expected with --json. It also makes "b" active again, which the
  // disconnect further down relies on.
  EXPECT_EQ(run({"--json", "cluster", "use", "b"}).out, "Active cluster is now \"b\"\n");

  // The value " YES " checks that surrounding spaces and capitals are accepted as "on".
  auto auth = run({"cluster", "set-auth", "a", "--auth", "password", "--password", "hunter2", "--store-password",
                   "--insecure-host-key", " YES "});
  EXPECT_EQ(auth.code, 0) << auth.err;
  // Switching to password auth keeps the key path, so both are listed as stored.
  EXPECT_EQ(auth.out, "Updated auth for: a  method: password  stored: password,key-path\n");
  EXPECT_EQ(auth.err,
            "warning: insecure host-key mode is ON (MITM risk). Use --insecure-host-key off to restore strict "
            "verification.\n");
  // Index 0 is "a" because it was connected first.
  auto stored = store().Load().value().clusters[0];
  EXPECT_EQ(stored.password, "hunter2");
  EXPECT_TRUE(stored.insecure_host_key);
  auto json = run({"--json", "cluster", "current"});
  EXPECT_EQ(json.out.find("hunter2"), std::string::npos);

  auto bad = run({"cluster", "set-auth", "a", "--insecure-host-key", "maybe"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "invalid value for --insecure-host-key: \"maybe\" (use on|off)\n");
  EXPECT_EQ(run({"cluster", "set-auth", "a", "extra"}).err, "usage: tarvik cluster set-auth <name-or-id> [flags]\n");

  EXPECT_EQ(run({"cluster", "disconnect", "b"}).out, "Disconnected cluster \"b\"\n");
  // The node just removed was the active one, and the remaining node takes its place. Two
  // characters are enough to tell "a " from "b ".
  EXPECT_EQ(run({"cluster", "current"}).out.substr(0, 2), "a ");
  EXPECT_EQ(run({"cluster", "rm", "a"}).code, 0);
  auto none = run({"cluster", "current"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no active cluster\n");
}

// A secret given only for the probe is used and then dropped: connect says
// so on a line of its own after the rest, with the call that keeps it; a
// kept one is not named.
TEST_F(RegistrationTest, ASecretGivenWithoutStoreIsNamedWithTheWayToKeepIt) {
  const std::string key = home_.file("locked_key");
  ASSERT_TRUE(testing::generateKey(key, "ed25519", "nut-meg"));
  // The server has to accept the new key, or the connect would fail at login before it could say
  // anything about the passphrase.
  sshd_->authorize(key + ".pub");
  std::string why;
  auto password_sshd = testing::Sshd::start(password_dir_.path(), {.password = true}, &why);
  // account is null if either the password sshd or the temporary user could not be made, and why
  // then holds the reason for the skip at the end.
  auto account = password_sshd ? testing::TempUser::create(&why) : nullptr;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after connectArgs(name)
    std::string last_line;          // "" for none
  };
  // Order matters: the second case registers the same name and target again, so it needs --force
  // to replace what the first one saved.
  std::vector<Case> cases = {
      {"locked", {"--key-path", key, "--key-passphrase", "nut-meg"},
       "Not stored: the key passphrase (used for this connect only; later commands will not have "
       "it); keep it with tarvik cluster set-auth --key-passphrase <passphrase> "
       "--store-key-passphrase locked"},
      {"locked", {"--key-path", key, "--key-passphrase", "nut-meg", "--store-key-passphrase", "--force"},
       ""},
  };
  if (account) {
    cases.push_back({"q2",
                     {"--port", std::to_string(password_sshd->port()), "--user", account->name(),
                      "--auth", "password", "--password", account->password()},
                     "Not stored: the password (used for this connect only; later commands will "
                     "not have it); keep it with tarvik cluster set-auth --store-password q2"});
  }
  for (const Case& c : cases) {
    auto args = connectArgs(c.name);
    // connectArgs already carries --port, --user and --key-path, so a case that gives them again
    // overrides them.
    args.insert(args.end(), c.args.begin(), c.args.end());  // a later option wins
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("\nSSH probe: OK ("), std::string::npos) << r.out;
    const std::string active = "Active cluster: " + c.name + "\n";
    if (c.last_line.empty()) {
      EXPECT_TRUE(r.out.ends_with(active)) << r.out;
    } else {
      EXPECT_TRUE(r.out.ends_with(active + c.last_line + "\n")) << r.out;
    }
    // The advice shows a placeholder, and the passphrase itself must not be printed even when it
    // is stored.
    EXPECT_EQ(r.out.find("nut-meg"), std::string::npos);
  }
  // The skip comes last so that the key cases are checked even where no account can be made.
  if (!account) GTEST_SKIP() << "the password case needs a throw-away account: " << why;
}

TEST_F(RegistrationTest, ArgumentErrorsAndUnreachableNodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string key = sshd_->clientKeyPath();
  const Case cases[] = {
      {{"cluster", "connect", "--name", "a", "--host", "h", "x"}, 2, "unexpected argument(s): x\n"},
      {{"cluster", "connect", "a", "--host", "h"}, 2, "unexpected argument(s): a --host h\n"},
      {{"cluster", "connect", "--name", "a", "--host", "h", "--type", "tcp"},
       2,
       "connect cluster: invalid --type \"tcp\" (allowed: direct, ipfabric)\n"},
      {{"cluster", "connect", "--name", "a", "--host", "ssh://h", "--key-path", key},
       1,
       "connect cluster: --host must be hostname or IP, not URL\n"},
      {{"cluster", "connect", "--name", "a", "--host", "h", "--port", "65536", "--key-path", key},
       1,
       "connect cluster: --port must be in range 1..65535\n"},
      {{"cluster", "connect", "--name", "a", "--host", "h", "--auth", "password"},
       1,
       "connect cluster: --password is required for password auth (left out at a terminal, "
       "it is asked for without echo)\n"},
      {{"cluster", "connect", "--name", "a", "--host", "127.0.0.1", "--port", "1", "--key-path",
        key},
       1,
       ""},
      {{"cluster", "use"}, 2, "usage: tarvik cluster use <name-or-id>\n"},
      {{"cluster", "disconnect", "a", "b"}, 2, "usage: tarvik cluster disconnect <name-or-id>\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[3] << r.err;
    // An empty err means the text is not compared in this loop. The probe failure on port 1 is
    // such a case, and its fixed beginning is checked below.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[3];
    }
  }
  auto unreachable = run({"cluster", "connect", "--name", "a", "--host", "127.0.0.1", "--port", "1", "--key-path",
                          key});
  EXPECT_TRUE(unreachable.err.starts_with("connect cluster: ssh probe failed, use --allow-unreachable to save anyway: "))
      << unreachable.err;
  // None of the refused calls, nor the failed probe, may leave a node behind.
  EXPECT_TRUE(store().Load().value().clusters.empty());

  // The same unreachable target is saved once the check is skipped. The probe then reports
  // unreachable with the zero time, since it never ran.
  auto skipped = run({"--json", "cluster", "connect", "--name", "a", "--host", "127.0.0.1", "--port", "1",
                      "--key-path", key, "--skip-check"});
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("\"probe\": {\n    \"reachable\": false"), std::string::npos) << skipped.out;
  EXPECT_NE(skipped.out.find("\"checked_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << skipped.out;
}

// A peer that takes the connection and never says a word: the probe waits
// in the key exchange until it is interrupted.
class SilentPeer {
 public:
  // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads it
  // back. If a step fails, port_ stays 0, which the test checks before use.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPeer() {
    for (int held : held_) ::close(held);
    ::close(fd_);
  }
  // A copy would close the same descriptors a second time.
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }
  // Waits, within 20 s, for the next dial and holds it, silent.
  bool dialled() {
    // Polling first bounds the wait, as accept alone would block forever if no dial came.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    const int held = ::accept(fd_, nullptr, nullptr);
    if (held < 0) return false;
    // The connection is kept open because closing it would end the probe with an error instead of
    // leaving it waiting.
    held_.push_back(held);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// An interrupt at any step of `connect` leaves the registry as it was and
// ends the command with the interrupt, never with advice for a failed
// probe.
TEST_F(RegistrationTest, AnInterruptedConnectSavesNothing) {
  // Runs the command and, once wait returns, sends SIGINT to its process. The choice of wait
  // decides which step is hit.
  const auto interrupted = [&](std::vector<std::string> args, const std::function<void()>& wait) {
    return run(std::move(args), {}, "", [&](pid_t pid) {
      wait();
      ::kill(pid, SIGINT);
    });
  };
  // Returns a function that sleeps, to be handed to interrupted as its wait, or called on the spot
  // as in after(10)().
  const auto after = [](int ms) { return [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }; };
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  const std::vector<std::string> to_silent = {"cluster", "connect", "--name", "s", "--host", "127.0.0.1",
                                              "--port", std::to_string(silent.port()), "--key-path",
                                              sshd_->clientKeyPath()};
  // With --allow-unreachable a failed probe would still save the node, so this checks that an
  // interrupt is not taken for an unreachable node.
  for (bool allow : {false, true}) {
    auto args = to_silent;
    if (allow) args.push_back("--allow-unreachable");
    // Interrupted once the probe has dialled, and waits in the key exchange.
    auto r = interrupted(args, [&] { EXPECT_TRUE(silent.dialled()); });
    EXPECT_EQ(r.code, 1) << allow << r.out << r.err;
    EXPECT_EQ(r.err, "connect cluster: interrupted\n") << allow;
    EXPECT_EQ(r.out, "") << allow;
    EXPECT_TRUE(store().Load().value().clusters.empty()) << allow;
  }

  // Interrupts spread over a whole run: before, during and after the probe.
  const auto start = std::chrono::steady_clock::now();
  // One undisturbed connect gives the time scale. It is disconnected again because its target
  // would make every later connect a duplicate.
  ASSERT_EQ(run(connectArgs("whole")).code, 0);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(run({"cluster", "disconnect", "whole"}).code, 0);
  constexpr int kRuns = 24;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "r" + std::to_string(i);
    // The delay grows evenly with i: if a whole run took 480 ms, the interrupts come at 0, 20, 40
    // and so on up to 460 ms.
    auto r = interrupted(connectArgs(name), after(static_cast<int>(span.count() * i / kRuns)));
    bool saved = false;
    // The registry gets a name of its own because looping over a member of a temporary could leave
    // the loop reading a destroyed object.
    const cluster::Registry reg = store().Load().value();
    for (const auto& c : reg.clusters) saved = saved || c.name == name;
    // An interrupt that comes once the connect is done and saved, as the
    // process ends, finds no handler left: the signal ends it, unheard.
    const bool after_the_end = saved && r.code == 128 + SIGINT && r.err.empty();
    if (r.code == 0 || after_the_end) {
      EXPECT_TRUE(saved) << name;
      // A saved node has to go before the next round, which connects to the same target under
      // another name.
      EXPECT_EQ(run({"cluster", "disconnect", name}).code, 0);
      continue;
    }
    EXPECT_FALSE(saved) << name << ": " << r.code << " " << r.err;
    EXPECT_EQ(r.err.find("--allow-unreachable"), std::string::npos) << r.err;
    // Two endings are allowed for an unsaved node: death by the signal, 128 + 2 = 130, or the
    // command's own message.
    EXPECT_TRUE(r.code == 128 + SIGINT || r.err == "connect cluster: interrupted\n") << r.code << r.err;
  }
  // During the detection: the login shell it runs marks its start and waits.
  std::string why;
  auto account = testing::TempUser::create(&why);
  if (!account) GTEST_SKIP() << "the detection step needs a throw-away account: " << why;
  {
    const std::string home = ::getpwnam(account->name().c_str())->pw_dir;
    const std::string mark = home + "/detecting";
    // A login shell reads .profile, so the mark appears when detection starts, and the sleep holds
    // it there long enough for the interrupt to land.
    std::ofstream(home + "/.profile") << "touch \"$HOME/detecting\"; sleep 10\n";
    auto args = connectArgs("d");
    args[9] = account->name();
    auto r = interrupted(args, [&] {
      // Looks for the mark up to 1000 times, 10 ms apart, so for about 10 s. The interrupt is sent
      // even if it never appears, and the access check after the run reports that case.
      for (int i = 0; i < 1000 && ::access(mark.c_str(), F_OK) != 0; ++i) after(10)();
    });
    EXPECT_EQ(::access(mark.c_str(), F_OK), 0) << "the detection never ran";
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "connect cluster: interrupted\n");
    const cluster::Registry reg = store().Load().value();
    for (const auto& c : reg.clusters) EXPECT_NE(c.name, "d");
  }
}

}  // namespace
}  // namespace tarvik

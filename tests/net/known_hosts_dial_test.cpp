// Host-key trust through a real sshd: learning an unlisted host, refusing a
// changed or revoked key, hashed entries, and the insecure switch.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cluster/transport.h"
#include "net/ssh/host_key.h"
#include "ssh_fixture.h"
#include "support/sshd.h"

namespace tarvik::net {
namespace {

using tarvik::testing::readAll;

// Each test prepares known_hosts in its own home, dials the real sshd, and then compares the file
// byte for byte, so an entry wrongly added, dropped or rewritten shows up even when the dial's
// result is right.
class KnownHostsDialTest : public SshTest {
 protected:
  void writeKnownHosts(const std::string& text) { home_.write(".ssh/known_hosts", text); }
  // The ten seconds start anew with each call, so a second dial in a test is not charged for the
  // first.
  base::Result<cluster::SSHClient> dial() {
    return service_.dialSSH(
        base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)), "", "",
        node());
  }
  // Another ed25519 key, as a known_hosts key field pair.
  std::string otherKey() {
    std::string path = home_.file("other_key");
    EXPECT_TRUE(tarvik::testing::generateKey(path, "ed25519", ""));
    std::string pub = readAll(path + ".pub");
    // Cuts the key's comment and the newline after it, leaving "ssh-ed25519" and the base64 key,
    // ready to follow a host pattern.
    return pub.substr(0, pub.find(" tarvik-test"));
  }
};

// No known_hosts is written beforehand, so the first dial has to create the entry. The second must
// find it: learning the host again would leave the line there twice.
TEST_F(KnownHostsDialTest, UnknownHostIsLearntOnceAndConnects) {
  auto first = dial();
  ASSERT_TRUE(first) << first.error().message();
  (*first)->close();
  EXPECT_EQ(readAll(knownHosts()), hostLine());
  auto second = dial();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(readAll(knownHosts()), hostLine());
}

TEST_F(KnownHostsDialTest, MissingFinalNewlineIsRepaired) {
  const std::string other = "otherhost " + otherKey();
  writeKnownHosts(other);
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  // Without the newline put in between, the learnt entry would run on from otherhost's key and
  // spoil both lines.
  EXPECT_EQ(readAll(knownHosts()), other + "\n" + hostLine());
}

TEST_F(KnownHostsDialTest, RefusalsLeaveTheFileUnchanged) {
  const std::string other = otherKey();
  const std::string self = "[127.0.0.1]:" + std::to_string(sshd()->port());
  struct Case {
    const char* name;
    std::string file;
    const base::Error& want;
    std::string way_out;  // after the error's own text
  };
  // The line numbers in the messages start at 1 and count comment lines, so the entry below "# by
  // hand" is :2 and the lone CA line is :1. The revoked case lists the server's real key, so it is
  // the marker that refuses it, not a mismatch.
  const Case cases[] = {
      {"changed key", "# by hand\n" + self + " " + other + "\n", ssh::ErrHostKeyMismatch,
       ": " + self + " is listed with another key in " + knownHosts() +
           ":2; if the node's key was changed on purpose, remove the old one with ssh-keygen -f '" +
           knownHosts() + "' -R '" + self + "'"},
      {"revoked key", "@revoked * " + sshd()->hostKey() + "\n", ssh::ErrHostKeyRevoked, ""},
      // Certificates are not used, so a CA line never accepts a key, but
      // the host counts as listed and is not learnt.
      {"cert authority", "@cert-authority 127.0.0.1,[127.0.0.1]:* " + other + "\n",
       ssh::ErrHostKeyMismatch,
       ": " + self + " is listed only by @cert-authority in " + knownHosts() +
           ":1, and host certificates are not accepted"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string& text = tc.file;
    writeKnownHosts(text);
    auto c = dial();
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::is(c.error(), tc.want)) << c.error().message();
    EXPECT_EQ(c.error().message(), "ssh: handshake failed: " + tc.want.message() + tc.way_out);
    EXPECT_EQ(readAll(knownHosts()), text);
  }
}

// ssh-keygen -H replaces the host name with a salted hash. Were the entry not matched, the host
// would be learnt as new and a plain line appended, which the last comparison would catch.
TEST_F(KnownHostsDialTest, HashedEntryIsRecognised) {
  writeKnownHosts(hostLine());
  ASSERT_EQ(tarvik::testing::runProgram({"ssh-keygen", "-H", "-f", knownHosts()}), 0);
  std::string hashed = readAll(knownHosts());
  ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(readAll(knownHosts()), hashed);
}

// "!!!" is not base64, so the line cannot be parsed. The dial must stop there and not take the
// host for an unlisted one to be learnt.
TEST_F(KnownHostsDialTest, DamagedFileFailsClosed) {
  writeKnownHosts("[127.0.0.1]:" + std::to_string(sshd()->port()) + " ssh-ed25519 !!!\n");
  auto c = dial();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("parse known_hosts: knownhosts: "))
      << c.error().message();
}

TEST_F(KnownHostsDialTest, InsecureNodeNeverTouchesSshDirectory) {
  auto n = node();
  n.insecure_host_key = true;
  auto c = service_.dialSSH(base::Context::background(), "", "", n);
  ASSERT_TRUE(c) << c.error().message();
  // Had the dial recorded the key after all, the directory would now exist.
  EXPECT_FALSE(base::fs::exists(home_.file(".ssh")));
}

// A line already in the file is not added again, and the file then stays as it was, even without a
// final newline. Otherwise a missing newline is supplied first: "a k1" becomes "a k1\n" before the
// new line follows.
TEST(AppendKnownHostLineTest, Table) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"empty file", "", "h ssh-ed25519 AAAA\n"},
      {"missing final newline", "a k1", "a k1\nh ssh-ed25519 AAAA\n"},
      {"already present", "x\nh ssh-ed25519 AAAA\n", "x\nh ssh-ed25519 AAAA\n"},
      {"present without newline", "h ssh-ed25519 AAAA", "h ssh-ed25519 AAAA"},
  };
  tarvik::testing::TempDir dir;
  for (const auto& tc : cases) {
    auto path = dir.write("kh", tc.before);
    ASSERT_TRUE(cluster::appendKnownHostLine(path, "h ssh-ed25519 AAAA")) << tc.name;
    EXPECT_EQ(readAll(path), tc.after) << tc.name;
  }
  // The parent directory does not exist, and the call reports that instead of creating it.
  auto missing = cluster::appendKnownHostLine(dir.file("none/kh"), "h k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read known_hosts: open " + dir.file("none/kh") + ": no such file or directory");
}

// The blob is written in base64: bytes 01 02 give "AQI=". Port 22 leaves the host bare; any other
// port needs the brackets, which also keep the colons of fe80::1 apart from the one before 2222.
TEST(KnownHostLineTest, PatternAlgorithmKey) {
  ssh::HostKey key{.type = "ssh-ed25519", .blob = "\x01\x02"};
  EXPECT_EQ(cluster::knownHostLine("node1", 22, key), "node1 ssh-ed25519 AQI=");
  EXPECT_EQ(cluster::knownHostLine("fe80::1", 2222, key), "[fe80::1]:2222 ssh-ed25519 AQI=");
}

}  // namespace
}  // namespace tarvik::net

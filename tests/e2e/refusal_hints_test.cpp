// A node whose SSH host key changed is refused with the line that lists it
// and the ssh-keygen call that removes it, as OpenSSH words it; the call, run
// as given, is the way back in.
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

}  // namespace
}  // namespace tarvik

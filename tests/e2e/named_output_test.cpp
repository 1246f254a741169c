// An --out path is written through what it names (a device, a FIFO, a
// link's target) rather than replaced by a file of its own.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/time.h"
#include "e2e_fixture.h"
#include "history/network_store.h"
#include "support/sshd.h"

namespace tarvik {
namespace {

using testing::readAll;

class NamedOutputTest : public E2ETest {
 protected:
  // Runs `script` under sh with the built tarvik as $0, in the fixture's
  // environment.
  testing::ProcessResult shell(const std::string& script) {
    return testing::runProcess({"/bin/sh", "-c", script, testing::tarvikBinary()},
                               processOptions({}, work_.path()));
  }
  testing::ProcessResult runHere(const std::vector<std::string>& args) {
    return run(args, {}, work_.path());
  }
  // web1 (clu_0) with a few samples of eth0 for the charts.
  void seedNodeWithHistory() {
    seed({"web1"});
    auto history = history::NetworkStore::NewNetworkStore(home_.file("data"));
    const base::Time now = base::Time::fromSystem(std::chrono::system_clock::now());
    for (int minutes : {2, 4, 6}) {
      ASSERT_TRUE(history.Append(
          "clu_0", {now.add(-std::chrono::minutes(minutes)), {{"eth0", 10.0 * minutes, 5.0}}}));
    }
  }

  // The commands that write a file of the operator's naming, and how the
  // bytes of each begin.
  struct NamedOutput {
    std::vector<std::string> args;  // --out follows
    std::string starts;
  };
  static std::vector<NamedOutput> namedOutputs() {
    return {{{"cluster", "report", "export", "--format", "csv"}, "name,id,host,user,active,"},
            {{"config", "export", "--password", "walnut-orbit"}, "KADRIMEXP1:"},
            {{"cluster", "p95", "web1", "--iface", "eth0", "--range", "1d", "--graph"}, kPng}};
  }
  static constexpr const char* kPng = "\x89PNG\r\n";

  testing::TempDir work_;  // the commands' working directory
};

std::string outArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + a;
  return s;
}

// A file that cannot be replaced is named as the operator gave it, never by
// the temporary file the tool writes beside it.
TEST_F(NamedOutputTest, AFailedOutNamesThePathGiven) {
  seedNodeWithHistory();
  std::filesystem::create_directories(work_.file("d"));
  struct Case {
    std::string out, err;
  };
  const Case cases[] = {
      {"d", ": write d: is a directory\n"},
      {"/proc/version",
       ": write /proc/version: cannot make a new file in /proc: no such file or directory\n"},
  };
  for (const auto& out : namedOutputs()) {
    for (const auto& c : cases) {
      auto args = out.args;
      args.insert(args.end(), {"--out", c.out});
      auto r = runHere(args);
      EXPECT_EQ(r.code, 1) << outArgs(args);
      EXPECT_TRUE(r.err.ends_with(c.err)) << outArgs(args) << "\n" << r.err;
      EXPECT_EQ(r.err.find(".tmp-"), std::string::npos) << r.err;
    }
  }
}

TEST_F(NamedOutputTest, OutWritesALinksTargetAndKeepsTheLink) {
  seedNodeWithHistory();
  for (const NamedOutput& c : namedOutputs()) {
    for (bool target_exists : {true, false}) {
      const std::string what =
          outArgs(c.args) + (target_exists ? " (target exists)" : " (dangling)");
      testing::TempDir dir;
      const std::string target = dir.file("target.out");
      if (target_exists) dir.write("target.out", "old\n");
      std::filesystem::create_symlink("target.out", dir.file("link.out"));
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--out", dir.file("link.out")});
      auto r = runHere(args);
      ASSERT_EQ(r.code, 0) << what << r.err;
      ASSERT_TRUE(std::filesystem::is_symlink(dir.file("link.out"))) << what;
      EXPECT_EQ(std::filesystem::read_symlink(dir.file("link.out")), "target.out") << what;
      EXPECT_TRUE(readAll(target).starts_with(c.starts)) << what;
    }
  }
}

// A link another user planted where the operator writes (a shared /tmp)
// is never followed, whatever it points at: the kernel's guard on such
// links sees no open through it, so the tool is the one to refuse.
TEST_F(NamedOutputTest, OutRefusesALinkAnotherUserOwns) {
  std::string why;
  auto other = testing::TempUser::create(&why);
  if (!other) GTEST_SKIP() << why;
  const uid_t other_uid = ::getpwnam(other->name().c_str())->pw_uid;
  seedNodeWithHistory();
  for (const NamedOutput& c : namedOutputs()) {
    // The link stands for the last name, or for a directory of the path.
    for (int form = 0; form < 4; ++form) {
      const bool to_fifo = form % 2 == 1;
      const bool as_dir = form >= 2;
      const std::string what = outArgs(c.args) + (to_fifo ? " (to a FIFO" : " (to a file") +
                               (as_dir ? ", through a directory link)" : ")");
      testing::TempDir dir;
      const std::string target = dir.file("operator.conf");
      int reader = -1;
      if (to_fifo) {
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        // Ready to take what is written, so that a write through the link
        // shows in the FIFO rather than hanging the test.
        reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      } else {
        dir.write("operator.conf", "the operator's own\n");
      }
      const std::string shared = dir.file("shared");
      ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
      const std::string link = shared + (as_dir ? "/dirlink" : "/r.out");
      ASSERT_EQ(::symlink((as_dir ? dir.path() : target).c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), other_uid, static_cast<gid_t>(-1)), 0);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--out", as_dir ? link + "/operator.conf" : link});
      auto r = runHere(args);
      std::string through;
      if (reader >= 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
          through.append(buf, static_cast<std::size_t>(n));
        ::close(reader);
      }
      EXPECT_NE(r.code, 0) << what;
      EXPECT_NE(r.err.find("refusing to follow the symbolic link " + link + ": it is owned by " +
                           other->name() + ", another user"),
                std::string::npos)
          << what << r.err;
      EXPECT_EQ(through, "") << what;
      if (!to_fifo) {
        EXPECT_EQ(readAll(target), "the operator's own\n") << what;
      }
      struct stat st {};
      ASSERT_EQ(::lstat(link.c_str(), &st), 0) << what;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
    }
  }
}

TEST_F(NamedOutputTest, OutWritesIntoAFifo) {
  seedNodeWithHistory();
  for (const NamedOutput& c : namedOutputs()) {
    testing::TempDir dir;
    const std::string fifo = dir.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that is there before the writer and never waits: what the
    // command wrote (small enough for the pipe) is read once it is done.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", fifo});
    auto r = runHere(args);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(r.code, 0) << outArgs(c.args) << r.err;
    EXPECT_TRUE(got.starts_with(c.starts)) << outArgs(c.args) << got;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << outArgs(c.args);
  }
}

TEST_F(NamedOutputTest, OutDevStdoutWritesThePipeAndStaysALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  if (testing::runProcess({"/usr/bin/unshare", "-m", "/bin/true"}).code != 0) {
    GTEST_SKIP() << "unshare -m is not available here";
  }
  seedNodeWithHistory();
  // The command runs in a mount namespace of its own, on a /dev of its own,
  // so a failure replaces no link of the system's.
  const std::string private_dev =
      "mount -t tmpfs tmpfs /dev || exit 90; "
      "mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; "
      "mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9; "
      "ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/1 /dev/stdout; ";
  for (const NamedOutput& c : namedOutputs()) {
    auto r = shell("exec /usr/bin/unshare -m --propagation private /bin/sh -c '" + private_dev +
                   "\"$0\"" + outArgs(c.args) +
                   " --out /dev/stdout; code=$?; [ -L /dev/stdout ] || echo not a link >&2; exit "
                   "$code' \"$0\"");
    ASSERT_NE(r.code, 90) << "no private /dev: " << r.err;
    EXPECT_EQ(r.code, 0) << outArgs(c.args) << r.err;
    EXPECT_EQ(r.err, "") << outArgs(c.args);
    EXPECT_TRUE(r.out.starts_with(c.starts)) << outArgs(c.args) << r.out;
  }
}

}  // namespace
}  // namespace tarvik

// The socket of every SSH connection has one owner and is closed once, on
// every way a connection ends: a handshake the server breaks off, one
// abandoned at its deadline, a key scan, a session the node kills. Other
// threads keep opening and checking files of their own meanwhile; a second
// close of a socket's number would close one of theirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/way_out.h"
#include "cluster/remote.h"
#include "cluster/transport.h"
#include "net/ssh/client.h"
#include "ssh_fixture.h"
#include "support/ports.h"
#include "support/stalling_proxy.h"
#include "support/deadline.h"

namespace tarvik::net {
namespace {

using namespace std::chrono_literals;

using testing::within;

// A loopback listener that answers every connection the same broken way.
class BrokenServer {
 public:
  enum class Mode {
    kCloseAtOnce,        // accept and close
    kBannerThenClose,    // send a banner, read a little, close
    kBannerThenSilence,  // send a banner, then never answer
    kSilence,            // accept and never send a byte
  };

  explicit BrokenServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!tarvik::testing::bindFreePort(fd_) || ::listen(fd_, 64) != 0) return;
    port_ = tarvik::testing::boundPort(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~BrokenServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (mode_ == Mode::kSilence) {
        held_.push_back(c);
        continue;
      }
      if (mode_ != Mode::kCloseAtOnce) {
        const std::string banner = "SSH-2.0-OpenSSH_9.2p1\r\n";
        [[maybe_unused]] auto n = ::send(c, banner.data(), banner.size(), MSG_NOSIGNAL);
      }
      if (mode_ == Mode::kBannerThenSilence) {
        held_.push_back(c);
        continue;
      }
      if (mode_ == Mode::kBannerThenClose) {
        pollfd p{.fd = c, .events = POLLIN, .revents = 0};
        char buf[64];
        if (::poll(&p, 1, 2000) > 0) {
          [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
        }
      }
      ::close(c);
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // serve() only, then the destructor
};

// Threads that keep opening a file of their own, checking that the
// descriptor still is that file, and closing it. A descriptor closed or
// replaced under one of them is counted.
class DescriptorWatchers {
 public:
  DescriptorWatchers(const tarvik::testing::TempDir& dir, int threads) {
    for (int i = 0; i < threads; ++i) {
      std::string content = "watcher " + std::to_string(i);
      std::string path = dir.write("watch-" + std::to_string(i), content);
      threads_.emplace_back([this, path, content] { watch(path, content); });
    }
  }
  ~DescriptorWatchers() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int broken() const { return broken_; }
  std::string first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  void watch(const std::string& path, const std::string& content) {
    struct stat want {};
    ::stat(path.c_str(), &want);
    std::string buf(content.size(), '\0');
    while (!stop_) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fault("open " + path + " failed");
        continue;
      }
      for (int look = 0; look < 2; ++look) {
        struct stat got {};
        if (::fstat(fd, &got) != 0 || got.st_ino != want.st_ino) {
          fault("descriptor " + std::to_string(fd) + " no longer is " + path);
        } else if (::pread(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size()) ||
                   buf != content) {
          fault("descriptor " + std::to_string(fd) + " reads other data than " + path);
        }
        std::this_thread::yield();
      }
      if (::close(fd) != 0) fault("descriptor " + std::to_string(fd) + " was closed under us");
    }
  }
  void fault(std::string what) {
    if (broken_++ == 0) {
      std::lock_guard lock(mu_);
      first_ = std::move(what);
    }
  }

  std::atomic<bool> stop_ = false;
  std::atomic<int> broken_ = 0;
  std::mutex mu_;
  std::string first_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Kills the sshd process that serves the command's connection: the
// nearest sshd among the command's ancestors (a login shell may or may not
// stand between).
constexpr const char* kKillOwnSshd =
    "p=$$; while [ \"$(cat /proc/$p/comm)\" != sshd ]; do set -- $(cat /proc/$p/stat); p=$4; "
    "done; kill -9 $p";

class SocketOwnerTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    home_.write(".ssh/known_hosts", hostLine());
  }
  static ssh::DialRequest requestFor(int port) {
    return {.host = "127.0.0.1",
            .port = port,
            .user = "nobody",
            .auth = {ssh::AuthMethod::password("unused")},
            .host_key = ssh::HostKeyPolicy::acceptAny()};
  }
};

TEST_F(SocketOwnerTest, EveryWayAConnectionEndsClosesItsSocketOnce) {
  const int descriptors_before = openDescriptors();
  using Mode = BrokenServer::Mode;
  auto closing = std::make_unique<BrokenServer>(Mode::kCloseAtOnce);
  auto banner = std::make_unique<BrokenServer>(Mode::kBannerThenClose);
  auto silent = std::make_unique<BrokenServer>(Mode::kBannerThenSilence);
  ASSERT_GT(closing->port(), 0);
  ASSERT_GT(banner->port(), 0);
  ASSERT_GT(silent->port(), 0);
  struct Path {
    const char* name;
    int rounds;
    std::function<void()> run;
  };
  auto dialFails = [](int port, std::chrono::nanoseconds limit) {
    auto c = ssh::dial(within(limit), requestFor(port));
    EXPECT_FALSE(c);
  };
  auto scanFails = [](int port, std::chrono::nanoseconds limit) {
    auto key = ssh::scanHostKey(within(limit), "127.0.0.1", port);
    EXPECT_FALSE(key);
  };
  const Path paths[] = {
      {"close at once", 20, [&] { dialFails(closing->port(), 10s); }},
      {"banner then close", 20, [&] { dialFails(banner->port(), 10s); }},
      {"deadline mid-handshake", 20, [&] { dialFails(silent->port(), 20ms); }},
      {"key scan, close at once", 20, [&] { scanFails(closing->port(), 10s); }},
      {"key scan, banner then close", 20, [&] { scanFails(banner->port(), 10s); }},
      {"key scan, deadline mid-handshake", 20, [&] { scanFails(silent->port(), 20ms); }},
      // Each round dials the real sshd anew. Its answers are what is
      // waited for: the limits only keep a lost one from hanging the test
      // (six busy watcher threads and a sanitized client on two loaded cores
      // have taken more than 10 s to authenticate).
      {"node kills the session", 12,
       [&] {
         auto c = service_.dialSSH(within(120s), "", "", commandNode());
         ASSERT_TRUE(c) << c.error().message();
         EXPECT_FALSE(cluster::runRemoteCommand(within(120s), **c, kKillOwnSshd));
         (*c)->close();
       }},
  };

  tarvik::testing::TempDir dir;
  DescriptorWatchers watchers(dir, 6);
  const int threads = threadCount();
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    const int broken = watchers.broken();
    for (int round = 0; round < path.rounds; ++round) path.run();
    // An abandoned handshake ends on its own thread a moment later: the
    // way out's own wait, then the count (a thread just joined leaves it
    // at once).
    (void)base::awaitAbandonedWorkers(120s);
    for (int i = 0; i < 500 && threadCount() > threads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watchers.broken(), broken) << watchers.first();
  }
  watchers.stop();
  closing.reset();
  banner.reset();
  silent.reset();
  // And no socket is left open either.
  EXPECT_EQ(openDescriptors(), descriptors_before);
}

TEST_F(SocketOwnerTest, AMetLimitNamesTheNodeTheStepAndTheLimit) {
  BrokenServer no_banner(BrokenServer::Mode::kSilence);
  BrokenServer no_key_exchange(BrokenServer::Mode::kBannerThenSilence);
  ASSERT_GT(no_banner.port(), 0);
  ASSERT_GT(no_key_exchange.port(), 0);
  // Peers that stall once the user is accepted: in front of a server whose
  // cipher leaves packet lengths readable.
  tarvik::testing::TempDir gcm_dir;
  std::string why;
  auto gcm = tarvik::testing::Sshd::start(gcm_dir.path(), {.ciphers = "aes128-gcm@openssh.com"}, &why);
  ASSERT_TRUE(gcm) << why;
  tarvik::testing::StallingProxy no_channel(gcm->port(), 4), no_start(gcm->port(), 5);
  auto at = [&](const char* name, int port) {
    cluster::Cluster c = commandNode();
    c.id = std::string("clu_") + name;
    c.name = name;
    c.port = port;
    c.insecure_host_key = true;
    if (port == no_channel.port() || port == no_start.port()) c.key_path = gcm->clientKeyPath();
    return c;
  };
  ASSERT_TRUE(service_.updateRegistry([&](cluster::Registry& reg) -> base::Status {
    reg.clusters = {at("n3", no_banner.port()), at("n4", no_key_exchange.port()),
                    at("n5", sshd()->port()), at("n6", no_channel.port()),
                    at("n7", no_start.port())};
    return {};
  }));
  const std::string addr = "127.0.0.1:";
  // The steps after the dial name what was left of the 2 s when they began,
  // which a loaded machine can round down to 1 s.
  struct Case {
    const char* node;
    std::string want;
    bool whole_limit;
  };
  const Case cases[] = {
      {"n3", "ssh n3 (" + addr + std::to_string(no_banner.port()) + "): handshake: no reply in 2s",
       true},
      {"n4",
       "ssh n4 (" + addr + std::to_string(no_key_exchange.port()) + "): handshake: no reply in 2s",
       true},
      // The command itself ran out of time: it is ended on the node.
      {"n5", "no result within 2s; the command was ended on the node", true},
      {"n6", "ssh n6 (" + addr + std::to_string(no_channel.port()) + "): channel open: no reply in ",
       false},
      {"n7", "ssh n7 (" + addr + std::to_string(no_start.port()) + "): command start: no reply in ",
       false},
  };
  for (const auto& [node, want, whole_limit] : cases) {
    auto out = service_.RunRemoteShell(within(2s), node, "sleep 10");
    ASSERT_FALSE(out) << node;
    if (whole_limit) {
      EXPECT_EQ(out.error().message(), want);
    } else {
      const std::string said = out.error().message();
      EXPECT_TRUE(said == want + "2s" || said == want + "1s") << said;
    }
    EXPECT_TRUE(base::is(out.error(), base::ErrDeadlineExceeded)) << node;
  }
  // A connection forwarded to the node's agent, as agent reads make them.
  auto n6 = service_.Get("n6");
  ASSERT_TRUE(n6);
  auto client = service_.dialSSH(within(10s), "", "", *n6);
  ASSERT_TRUE(client) << client.error().message();
  auto forward = cluster::sshDialWithContext(within(2s), **client, "tcp", "127.0.0.1:1");
  ASSERT_FALSE(forward);
  EXPECT_EQ(forward.error().message(),
            "ssh n6 (" + addr + std::to_string(no_channel.port()) + "): forward open: no reply in 2s");
  EXPECT_TRUE(base::is(forward.error(), base::ErrDeadlineExceeded));
  (*client)->close();
}

}  // namespace
}  // namespace tarvik::net

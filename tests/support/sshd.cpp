#include "support/sshd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarvik::testing {
namespace {

std::string randomWord(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return out;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const std::string& input,
               std::string* output) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  auto args = argvOf(argv);
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0) {
    std::thread feeder([&] {
      [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
      ::close(in[1]);
    });
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
      if (output) output->append(buf, static_cast<std::size_t>(n));
    }
    feeder.join();
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool generateKey(const std::string& path, const std::string& type, const std::string& passphrase,
                 bool pem) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t",          type, "-N",
                                   passphrase,   "-C", "tarvik-test", "-f", path};
  if (pem) {
    argv.push_back("-m");
    argv.push_back("PEM");
  }
  return runProgram(argv) == 0;
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<Sshd> Sshd::start(const std::string& dir, SshdOptions o, std::string* why) {
  std::unique_ptr<Sshd> s(new Sshd());
  s->dir_ = dir;
  if (geteuid() == 0) ::mkdir("/run/sshd", 0755);
  // sshd reads authorized_keys as the user logging in, who may be a
  // throw-away account.
  ::chmod(dir.c_str(), 0755);
  if (!generateKey(dir + "/ssh_host_ed25519_key", "ed25519", "") ||
      !generateKey(s->clientKeyPath(), "ed25519", "")) {
    *why = "ssh-keygen failed";
    return nullptr;
  }
  std::istringstream pub(readAll(dir + "/ssh_host_ed25519_key.pub"));
  std::string type, blob;
  pub >> type >> blob;
  s->host_key_ = type + " " + blob;
  std::ofstream(dir + "/authorized_keys") << readAll(s->clientKeyPath() + ".pub");
  s->port_ = freePort();
  const char* yes_no[] = {"no", "yes"};
  std::ofstream(dir + "/sshd_config")
      << "Port " << s->port_ << "\nListenAddress 127.0.0.1\n"
      << "HostKey " << dir << "/ssh_host_ed25519_key\n"
      << "PidFile none\nStrictModes no\nPermitRootLogin yes\n"
      << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication " << yes_no[o.password] << "\n"
      << "KbdInteractiveAuthentication " << yes_no[o.kbd_interactive] << "\n"
      << "UsePAM " << yes_no[o.kbd_interactive] << "\n"
      << "MaxStartups 100:30:200\nMaxSessions 100\nLogLevel ERROR\n"
      // bash runs ~/.bashrc for a command from sshd only as a first-level
      // shell. The account is often the developer's own, whose rc file
      // (a version manager's init, say) can cost more than half a second
      // per command. The sessions start from sshd's own environment.
      << "SetEnv SHLVL=1\n"
      << "Subsystem sftp " << o.sftp_subsystem << "\n"
      << (o.ciphers.empty() ? "" : "Ciphers " + o.ciphers + "\n");
  std::string log = dir + "/sshd.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> argv = o.launcher;
  // -r: each connection is served by a fork of the listener rather than a
  // fresh sshd that loads its libraries, configuration and key again,
  // about a fifth of what a connection costs the server.
  for (std::string word : {"/usr/sbin/sshd", "-D", "-e", "-r", "-f"}) argv.push_back(word);
  argv.push_back(dir + "/sshd_config");
  auto args = argvOf(argv);
  int rc = ::posix_spawn(&s->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    s->pid_ = -1;
    *why = "cannot start /usr/sbin/sshd";
    return nullptr;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepting(s->port_)) {
    int status = 0;
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      *why = "sshd exited: " + readAll(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > until) {
      *why = "sshd did not start listening: " + readAll(log);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

int Sshd::children() const {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    n += ppid == pid_;
  }
  ::closedir(d);
  return n;
}

Sshd::~Sshd() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void Sshd::authorize(const std::string& pub_path) const {
  std::ofstream(dir_ + "/authorized_keys", std::ios::app) << readAll(pub_path);
}

std::string Sshd::log() const { return readAll(dir_ + "/sshd.log"); }

std::unique_ptr<TempUser> TempUser::create(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root to add a throw-away account";
    return nullptr;
  }
  std::unique_ptr<TempUser> u(new TempUser());
  u->name_ = "tvk" + randomWord(8);
  u->password_ = "pw-" + randomWord(16);
  std::string out;
  if (runProgram({"useradd", "-m", "-s", "/bin/sh", u->name_}, "", &out) != 0) {
    *why = "useradd failed: " + out;
    return nullptr;
  }
  // SHA-512 crypt rather than the system's default yescrypt: a throw-away
  // password needs no slow hash, and sshd checks it at every login.
  if (runProgram({"chpasswd", "-c", "SHA512"}, u->name_ + ":" + u->password_ + "\n", &out) != 0) {
    *why = "chpasswd failed: " + out;
    return nullptr;  // the account goes again with `u`
  }
  return u;
}

// What a test started as the account (an agent it deployed, a shell a
// session left) goes with it: userdel removes the account, not its
// processes.
TempUser::~TempUser() {
  runProgram({"pkill", "-KILL", "-U", name_});
  runProgram({"userdel", "-f", "-r", name_});
}

}  // namespace tarvik::testing

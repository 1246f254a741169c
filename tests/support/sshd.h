// A real OpenSSH server for tests: `/usr/sbin/sshd -D -e` on 127.0.0.1 at a
// free port, with a generated ed25519 host key, its own authorized_keys
// file and a client key authorized for the current user, all inside a
// directory the caller owns. Stopped by its pid (SIGTERM, then waited for).
// As root, TempUser adds a throw-away account with a password.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ports.h"

namespace tarvik::testing {

// Runs argv[0] (searched in PATH) with `input` on standard input; the
// exit status, or -1 when it could not start. Output goes to `output` when
// given, else is dropped.
int runProgram(const std::vector<std::string>& argv, const std::string& input = "",
               std::string* output = nullptr);

// Whether something accepts connections on 127.0.0.1:port.
bool accepting(int port);

struct SshdOptions {
  bool password = false;         // PasswordAuthentication
  bool kbd_interactive = false;  // KbdInteractiveAuthentication through PAM
  // Words run before sshd's own argv, which they must exec in the end (so
  // the server keeps their pid), e.g. a namespace set-up.
  std::vector<std::string> launcher;
  // The command of the "sftp" subsystem.
  std::string sftp_subsystem = "internal-sftp";
  // The server's Ciphers list; blank: OpenSSH's default.
  std::string ciphers;
};

class Sshd {
 public:
  // Starts the server with its files under `dir`; null with the reason in
  // `why` when it could not start.
  static std::unique_ptr<Sshd> start(const std::string& dir, SshdOptions options, std::string* why);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Processes whose parent is the server: one per open session.
  int children() const;
  // The host key as a known_hosts line has it: "ssh-ed25519 AAAA...".
  const std::string& hostKey() const { return host_key_; }
  // An unencrypted ed25519 key authorized for every user.
  std::string clientKeyPath() const { return dir_ + "/id_ed25519"; }
  // Adds a public key file's key to the authorized keys.
  void authorize(const std::string& pub_path) const;
  // The server's log (its standard error).
  std::string log() const;

 private:
  Sshd() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string host_key_;
};

// Generates a key with ssh-keygen ("-t type", passphrase "" for none,
// "-m PEM" when `pem`); true on success. The public half is path + ".pub".
bool generateKey(const std::string& path, const std::string& type, const std::string& passphrase,
                 bool pem = false);

class TempUser {
 public:
  // Needs root; null with the reason otherwise.
  static std::unique_ptr<TempUser> create(std::string* why);
  ~TempUser();
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  TempUser() = default;
  std::string name_, password_;
};

}  // namespace tarvik::testing

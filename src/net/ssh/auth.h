// Client authentication methods and the order they are tried in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ssh/private_key.h"

struct ssh_session_struct;

namespace tarvik::net::ssh {

struct AuthMethod {
  enum class Kind { kPassword, kKeyboardInteractive, kPublicKey };
  Kind kind = Kind::kPassword;
  std::string secret;                     // password, or the answer to every prompt
  std::shared_ptr<const PrivateKey> key;  // kPublicKey

  static AuthMethod password(std::string pw) { return {Kind::kPassword, std::move(pw), nullptr}; }
  // Answers every question of every challenge with `answer`.
  static AuthMethod keyboardInteractive(std::string answer) {
    return {Kind::kKeyboardInteractive, std::move(answer), nullptr};
  }
  static AuthMethod publicKey(std::shared_ptr<const PrivateKey> key) {
    return {Kind::kPublicKey, {}, std::move(key)};
  }
};

// The server refused every credential offered.
inline const base::Error ErrAuthRefused = base::Error::sentinel("ssh: unable to authenticate");
// Carried by a refusal besides ErrAuthRefused when the server offered no
// method of that kind, so no password, or no key, could ever have passed.
inline const base::Error ErrNoPasswordOffered =
    base::Error::sentinel("ssh: the server offers no password method");
inline const base::Error ErrNoKeyOffered =
    base::Error::sentinel("ssh: the server offers no public key method");

// Authenticates a handshaken blocking session: "none" first (which also
// tells the methods the server accepts), then each of `methods` the server
// still offers, in order. A keyboard-interactive exchange stops after 8
// rounds. Fails with "ssh: unable to authenticate, attempted methods [none
// password], no supported methods remain" (the methods actually tried;
// ErrAuthRefused, and ErrNoPasswordOffered or ErrNoKeyOffered for a kind
// the server did not offer), or
// "ssh: <libssh error>" when the exchange itself broke.
//
// The session's own wait must be short (its SSH_OPTIONS_TIMEOUT): each
// libssh call that has no reply within it is made again while `go_on()`
// holds, so a dial that is given up on leaves libssh within that wait
// even where libssh has closed its socket and polls nothing until its
// timeout. Once `go_on()` fails the step ends with "ssh: dial abandoned";
// the caller reports its own reason.
[[nodiscard]] base::Status authenticate(ssh_session_struct* session,
                                        const std::vector<AuthMethod>& methods,
                                        const std::function<bool()>& go_on);

}  // namespace tarvik::net::ssh

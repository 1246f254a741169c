/*
 * Logs a libssh session in by working through a list of methods until one succeeds. authenticate()
 * picks the next method the server offers and attempt() runs it, with keyboardInteractive()
 * handling the multi-round case. Each authentication request passes through untilReplied(), so
 * SSH_AUTH_AGAIN reaches authenticate() only when `go_on` has ended the wait. A denied or partly
 * successful attempt moves on to the next method, while a broken connection ends the login.
 */
#include "net/ssh/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libssh/libssh.h>

namespace tarvik::net::ssh {
namespace {

constexpr int kMaxKbdintRounds = 8;

const char* methodName(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::kPassword:
      return "password";
    case AuthMethod::Kind::kKeyboardInteractive:
      return "keyboard-interactive";
    case AuthMethod::Kind::kPublicKey:
      return "publickey";
  }
  return "unknown";
}

int methodBit(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::kPassword:
      return SSH_AUTH_METHOD_PASSWORD;
    case AuthMethod::Kind::kKeyboardInteractive:
      return SSH_AUTH_METHOD_INTERACTIVE;
    case AuthMethod::Kind::kPublicKey:
      return SSH_AUTH_METHOD_PUBLICKEY;
  }
  // No bit set, so such a kind never matches the server's list and is skipped.
  return 0;
}

// Whether the session's connection is gone (closed, reset or failed): no
// reply can come any more, and libssh has said why.
bool connectionGone(ssh_session s) {
  return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0;
}

// Makes a libssh authentication call again while it had no reply within
// the session's short wait and the dial goes on (libssh resumes the
// pending call); SSH_AUTH_AGAIN once the dial was given up on, and
// SSH_AUTH_ERROR (with the connection's error) once the connection is gone.
template <class Call>
int untilReplied(ssh_session s, const std::function<bool()>& go_on, Call call) {
  // The call is made once before `go_on` is asked, so a reply already there counts even if the
  // dial has just been given up on.
  int rc = call();
  while (rc == SSH_AUTH_AGAIN && !connectionGone(s) && go_on()) rc = call();
  // Checked again after the loop so that a lost connection is reported with libssh's error even
  // when `go_on` has failed too.
  if (rc == SSH_AUTH_AGAIN && connectionGone(s)) return SSH_AUTH_ERROR;
  return rc;
}

int keyboardInteractive(ssh_session s, const std::string& answer,
                        const std::function<bool()>& go_on) {
  // The same libssh call starts the exchange and, once answers are set, sends them.
  auto exchange = [&] {
    return untilReplied(s, go_on, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
  };
  int rc = exchange();
  for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
    // Rounds 0 to 7 are answered; a ninth request for answers counts as a denial, so the caller
    // can still try its next method.
    if (round == kMaxKbdintRounds) return SSH_AUTH_DENIED;
    int n = ssh_userauth_kbdint_getnprompts(s);
    // A round may carry no prompts; the exchange below still has to run to move the server on.
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answer.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = exchange();
  }
  return rc;
}

int attempt(ssh_session s, const AuthMethod& m, const std::function<bool()>& go_on) {
  switch (m.kind) {
    case AuthMethod::Kind::kPassword:
      return untilReplied(s, go_on,
                          [&] { return ssh_userauth_password(s, nullptr, m.secret.c_str()); });
    case AuthMethod::Kind::kKeyboardInteractive:
      return keyboardInteractive(s, m.secret, go_on);
    case AuthMethod::Kind::kPublicKey:
      // The key must be set for this kind. The null user name makes libssh use the one configured
      // on the session.
      return untilReplied(s, go_on,
                          [&] { return ssh_userauth_publickey(s, nullptr, m.key->get()); });
  }
  return SSH_AUTH_DENIED;
}

}  // namespace

base::Status authenticate(ssh_session s, const std::vector<AuthMethod>& methods,
                          const std::function<bool()>& go_on) {
  std::vector<std::string> tried{"none"};
  int rc = untilReplied(s, go_on, [&] { return ssh_userauth_none(s, nullptr); });
  // `i` only moves forward, so no entry is tried twice and one skipped as not offered is not
  // revisited.
  for (std::size_t i = 0; rc != SSH_AUTH_SUCCESS; ++i) {
    if (rc == SSH_AUTH_AGAIN) return base::fail("ssh: dial abandoned");
    if (rc == SSH_AUTH_ERROR) return base::fail(fmt::format("ssh: {}", ssh_get_error(s)));
    // Asked anew on each turn, as the list can change after a partial success. If only public key
    // is offered, [password, publickey] skips to index 1 and `tried` becomes "none publickey".
    int offered = ssh_userauth_list(s, nullptr);
    while (i < methods.size() && (offered & methodBit(methods[i].kind)) == 0) ++i;
    if (i == methods.size()) {
      base::Error refused(fmt::format(
          "ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
          fmt::join(tried, " ")));
      refused.alsoIs(ErrAuthRefused);
      // Judged by the latest list: a server offering only public key that refuses the key yields
      // ErrAuthRefused and ErrNoPasswordOffered, but not ErrNoKeyOffered.
      if ((offered & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) == 0)
        refused.alsoIs(ErrNoPasswordOffered);
      if ((offered & SSH_AUTH_METHOD_PUBLICKEY) == 0) refused.alsoIs(ErrNoKeyOffered);
      return base::fail(std::move(refused));
    }
    tried.emplace_back(methodName(methods[i].kind));
    rc = attempt(s, methods[i], go_on);
  }
  return {};
}

}  // namespace tarvik::net::ssh

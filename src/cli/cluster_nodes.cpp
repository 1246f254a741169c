/*
 * Adds, selects and removes nodes and changes how they are logged in to. Each command reads its
 * words into options, checks them, makes one call on the cluster service and prints the record
 * that comes back. Connecting and changing authentication also gather secrets, from an option, a
 * file or a prompt, before that call. Usage mistakes exit with 2 before the service is asked to
 * change anything, while failures it reports go through printFailure. JSON output masks the
 * secrets in the record.
 */
#include <fmt/format.h>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/channel_gate.h"
#include "cli/command_exec.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "cluster/key_file.h"

namespace tarvik::cli {
namespace {

// The secrets connect was given but does not keep, and the set-auth call
// that keeps them; "" when every secret given is kept.
std::string unkeptSecretsHint(const cluster::ConnectOptions& o, const std::string& node) {
  // Two lists filled side by side: what was not kept, for the sentence, and the matching options,
  // for the command. Adding a secret means adding to both.
  std::vector<std::string> what, flags;
  // A password of only blanks is treated as not given, so it earns no hint.
  if (!base::trimSpace(o.Password).empty() && !o.StorePassword) {
    what.emplace_back("the password");
    flags.emplace_back("--store-password");  // asked for at a terminal
  }
  // Either way of storing is enough to silence the hint: the passphrase itself or the path of its
  // file.
  if (!o.KeyPassphrase.empty() && !o.StoreKeyPassphrase && !o.StoreKeyPassphraseFile) {
    what.emplace_back("the key passphrase");
    // The advice follows the way the passphrase was given. Someone who used a file is told to
    // store the file's path, and so isn't asked to put the passphrase on a command line.
    flags.emplace_back(o.KeyPassphraseFile.empty()
                           ? "--key-passphrase <passphrase> --store-key-passphrase"
                           : "--key-passphrase-file <file> --store-key-passphrase-file");
  }
  if (what.empty()) return "";
  // One secret gives "will not have it", two give "will not have them".
  const char* pronoun = what.size() == 1 ? "it" : "them";
  return fmt::format("Not stored: {} (used for this connect only; later commands will not have {}); "
                     "keep {} with tarvik cluster set-auth {} {}",
                     fmt::join(what, " and "), pronoun, pronoun, fmt::join(flags, " "),
                     cluster::nodeArgument(node));
}

}  // namespace

// The order matters: options are parsed, the gate and stray words are checked, the passphrase is
// resolved, and only then may a password be asked for. Nobody types a secret for a command that
// would be refused over its options.
int App::runClusterConnect(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster connect", err);
  auto& name = set.text("name", "", "Cluster name");
  auto& host = set.text("host", "", "SSH host or IP");
  auto& port = set.integer("port", 22, "SSH port");
  auto& user = set.text("user", "", "SSH user");
  auto& type = set.text("type", "direct",
                        "Network transport to the agent: direct|ipfabric (ipfabric tunnels HTTP over the SSH connection)");
  auto& auth = set.text("auth", "key", "SSH auth method: key|password");
  auto& password = set.secret(base::SecretOption::kPassword, "", "SSH password");
  auto& store_password = set.toggle("store-password", false, "Persist password in encrypted local store");
  auto& key_path = set.localPath("key-path", "", "SSH private key path (for auth=key)");
  auto& passphrase =
      set.secret(base::SecretOption::kKeyPassphrase, "", "SSH private key passphrase");
  auto& passphrase_file = set.localPath("key-passphrase-file", "", "File containing SSH private key passphrase");
  auto& store_passphrase = set.toggle("store-key-passphrase", false, "Persist key passphrase in encrypted local store");
  auto& store_passphrase_file =
      set.toggle("store-key-passphrase-file", false, "Persist key passphrase file path in encrypted local store");
  auto& insecure = set.toggle("insecure-host-key", false, "Disable SSH host-key verification");
  auto& skip_check = set.toggle("skip-check", false, "Skip SSH connectivity check during connect");
  auto& allow_unreachable = set.toggle("allow-unreachable", false, "Save even if SSH check fails");
  auto& force = set.toggle("force", false, "Overwrite existing cluster with same name");
  set.takesWords(OptionSet::kAnyWords);  // refused below with their own message
  if (!set.parse(words).ok()) return 2;
  // Only the overwriting form is gated here, since --force replaces a node that already exists; a
  // plain connect goes on.
  if (force && refusedOn("cluster connect", "--force")) return 2;
  if (!set.args().empty()) {
    err << "unexpected argument(s): " << fmt::format("{}", fmt::join(set.args(), " ")) << "\n";
    return 2;
  }
  // Brings the option and the file together into one value. A file that can't be read ends the
  // command with 2, before anything is contacted.
  auto secret = readSecretValueFileFlag("key passphrase", passphrase, passphrase_file);
  if (!secret) {
    err << "connect cluster: " << secret.error().message() << "\n";
    return 2;
  }
  auto transport = parseTransportFlag(type);
  if (!transport) {
    err << "connect cluster: " << transport.error().message() << "\n";
    return 2;
  }
  // Trimmed and lowercased so that " Password" still matches below. Other values go on to the
  // service as they are after this cleanup.
  const std::string auth_method = base::toLower(base::trimSpace(auth));
  // Key authentication never prompts for a password. The reference points into the option set, so
  // the answer written back here is what the options below pick up.
  if (auth_method == cluster::kAuthPassword) {
    auto asked = secretOrAsk(*this, password, "SSH password: ");
    if (!asked) return printFailure(err, "connect cluster", asked.error());
    password = *asked;
  }
  cluster::ConnectOptions o{
      .Name = name,
      .Host = host,
      .Port = port,
      .User = user,
      .Transport = *transport,
      .AuthMethod = auth_method,
      .Password = password,
      .StorePassword = store_password,
      .KeyPath = key_path,
      .KeyPassphrase = *secret,
      .KeyPassphraseFile = passphrase_file,
      .StoreKeyPassphrase = store_passphrase,
      .StoreKeyPassphraseFile = store_passphrase_file,
      .InsecureHostKey = insecure,
      .SkipCheck = skip_check,
      .AllowUnreachable = allow_unreachable,
      .Force = force,
      // A channel that may not change the active node adds one without
      // taking the operator's work to it.
      .KeepActive = !mayRun("cluster connect", kMakesNodeActive),
  };
  // Created after any prompt, so time spent typing a password doesn't eat into the 15 seconds for
  // connecting.
  auto ctx = base::Context::withTimeout(ambientContext(), std::chrono::seconds(15));
  auto result = service.Connect(ctx, o);
  if (!result) {
    return printFailure(err, "connect cluster", result.error());
  }
  // Refers into result, which therefore has to live until the end of the output. The name used in
  // the hint is the one in the returned record, not the one typed.
  const cluster::Cluster& c = result->cluster;
  const std::string hint = unkeptSecretsHint(o, c.name);
  if (json) {
    // The reply stays one JSON document; the hint goes beside it.
    if (!hint.empty()) err << hint << "\n";
    // Built by hand because the reply has two parts, the masked record and the probe result.
    base::JsonWriter w({.indent = "  "});
    w.beginObject();
    w.key("cluster");
    cluster::writeJson(w, withSecretsMasked(c));
    w.key("probe");
    cluster::writeJson(w, result->probe);
    w.endObject();
    return writeJSONTextOrReport(out, err, "connect cluster", w) ? 0 : 1;
  }
  out << "Connected " << base::quote(c.name) << " -> " << base::sanitizeNodeText(c.user) << "@"
      << base::sanitizeNodeText(c.host) << ":" << c.port << "\n";
  if (c.insecure_host_key) {
    err << "warning: insecure host-key mode is ON (MITM risk). Use only in trusted/private networks.\n";
  }
  // A zero check time means there is no probe to report, so neither OK nor FAILED is printed. A
  // failed probe doesn't change the exit code: the service has accepted the node by now.
  if (!result->probe.checked_at.isZero()) {
    if (result->probe.reachable) {
      out << "SSH probe: OK (" << result->probe.latency_ms << "ms)\n";
    } else {
      out << "SSH probe: FAILED " << base::sanitizeNodeText(result->probe.error) << "\n";
    }
  }
  // Said only when the service was allowed to switch; with KeepActive set, the operator's earlier
  // choice still stands and this line would be wrong.
  if (!o.KeepActive) out << "Active cluster: " << base::sanitizeNodeText(c.name) << "\n";
  if (!hint.empty()) out << hint << "\n";
  return 0;
}

int App::runClusterCurrent(cluster::Service& service, const Words& words, bool json) {
  // Takes no word; a help word is answered as an option error.
  constexpr std::string_view kUsage = "usage: tarvik cluster current\n";
  if (!words.empty() && isHelpWord(words.front())) {
    err << kUsage;
    return 2;
  }
  if (auto read = readPlainWords(err, kUsage, words, 0, 0); !read.words) return read.code;
  auto c = service.Current();
  if (!c) {
    err << "no active cluster\n";
    return 1;
  }
  // Masked here as well, since the full record would otherwise carry its stored secrets into the
  // output.
  if (json) return writeJSONResult(out, err, "current", withSecretsMasked(*c));
  out << colorAccent(c->name) << " " << colorMuted("(") << colorValue(c->user) << colorMuted("@")
      << colorBlue(c->host + ":" + std::to_string(c->port)) << colorMuted(")") << "\n";
  return 0;
}

// Changes which node the commands use when none is named.
int App::runClusterUse(cluster::Service& service, const Words& words, bool) {
  constexpr std::string_view kUsage = "usage: tarvik cluster use <name-or-id>\n";
  // The node must be named. Falling back on the active one, as the show command does, would make
  // this call pointless.
  auto selector = readNodeWord(err, words, kUsage, {.required = true});
  if (!selector) return 2;
  auto c = service.Use(*selector);
  if (!c) {
    return printFailure(err, "set active cluster", c.error());
  }
  out << "Active cluster is now " << base::quote(c->name) << "\n";
  return 0;
}

// Naming the node is required, so a bare "disconnect" can't remove whichever node happens to be
// active.
int App::runClusterDisconnect(cluster::Service& service, const Words& words, bool) {
  constexpr std::string_view kUsage = "usage: tarvik cluster disconnect <name-or-id>\n";
  auto selector = readNodeWord(err, words, kUsage, {.required = true});
  if (!selector) return 2;
  auto c = service.Disconnect(*selector);
  if (!c) {
    return printFailure(err, "disconnect cluster", c.error());
  }
  out << "Disconnected cluster " << base::quote(c->name) << "\n";
  return 0;
}

// Builds a partial update: most settings travel as a value plus a Set mark, and the mark tells the
// service that a value was given. With only "--key-path k", KeyPathSet is true while the marks for
// password, passphrase, host key and transport are left alone. All options are checked before the
// single UpdateAuth call, so a bad one late in the line changes nothing.
int App::runClusterSetAuth(cluster::Service& service, const Words& words, bool) {
  constexpr const char* kUsage = "usage: tarvik cluster set-auth <name-or-id> [flags]\n";
  auto [front, rest] = splitLeadingSelector(words);
  OptionSet set("cluster set-auth", err);
  auto& auth = set.text("auth", "", "SSH auth method: key|password (optional, keeps current if empty)");
  auto& password = set.secret(base::SecretOption::kPassword, "", "New SSH password");
  auto& store_password = set.toggle("store-password", false, "Persist password in encrypted local store");
  auto& clear_password = set.toggle("clear-password", false, "Remove stored password");
  auto& key_path = set.localPath("key-path", "", "New SSH private key path");
  auto& clear_key_path = set.toggle("clear-key-path", false, "Remove stored key path");
  auto& passphrase = set.secret(base::SecretOption::kKeyPassphrase, "", "New key passphrase");
  auto& passphrase_file = set.localPath("key-passphrase-file", "", "File containing new key passphrase");
  auto& store_passphrase = set.toggle("store-key-passphrase", false, "Persist key passphrase in encrypted local store");
  auto& store_passphrase_file =
      set.toggle("store-key-passphrase-file", false, "Persist key passphrase file path in encrypted local store");
  auto& clear_passphrase = set.toggle("clear-key-passphrase", false, "Remove stored key passphrase");
  auto& insecure = set.text("insecure-host-key", "", "Override host-key verification: on|off (empty keeps current)");
  auto& type = set.text("type", "", "Network transport: direct|ipfabric (empty keeps current)");
  set.takesWords(OptionSet::kAnyWords);  // fitted to the usage below
  if (!set.parse(rest).ok()) return 2;
  std::string selector = front;
  // Accepts one node in all, either before the options or after them. "web1 --auth key" and
  // "--auth key web1" both work; "web1 --auth key web2" gets the usage text.
  if (!set.args().empty()) {
    if (!front.empty() || set.args().size() > 1) {
      err << kUsage;
      return 2;
    }
    selector = set.args().front();
  }
  if (base::trimSpace(selector).empty()) {
    err << kUsage;
    return 2;
  }
  auto secret = readSecretValueFileFlag("key passphrase", passphrase, passphrase_file);
  if (!secret) {
    err << "set auth: " << secret.error().message() << "\n";
    return 2;
  }
  // Unlike connect, which asks whenever the method is password, this asks only when the password
  // is to be stored. Changing just the method therefore never stops at a prompt.
  if (store_password) {
    auto asked = secretOrAsk(*this, password, "New SSH password: ");
    if (!asked) return printFailure(err, "set-auth", asked.error());
    password = *asked;
  }
  cluster::UpdateAuthOptions o;
  o.AuthMethod = base::toLower(base::trimSpace(auth));
  // was() tells an option given as empty from one left out, which the value alone can't, as both
  // read "".
  if (set.was(base::SecretOption::kPassword) || store_password) {
    o.PasswordSet = true;
    o.Password = password;
    o.StorePassword = store_password;
  }
  o.ClearPassword = clear_password;
  // Clearing wins when both options are given: the path is sent as empty and the new one is
  // ignored.
  if (set.was("key-path") || clear_key_path) {
    o.KeyPathSet = true;
    o.KeyPath = clear_key_path ? "" : key_path;
  }
  // A file counts as giving a passphrase, because its content has already been read into secret
  // above. The same option also sets the path fields in the next block, so one
  // "--key-passphrase-file" fills both pairs.
  if (set.was(base::SecretOption::kKeyPassphrase) || set.was("key-passphrase-file") ||
      store_passphrase) {
    o.KeyPassphraseSet = true;
    o.KeyPassphrase = *secret;
    o.StoreKeyPassphrase = store_passphrase;
  }
  // Concerns the path of the file, not its content. The path is marked as given even without the
  // store option, and StoreKeyPassphraseFile tells the service whether to keep it.
  if (set.was("key-passphrase-file") || store_passphrase_file) {
    o.KeyPassphraseFileSet = true;
    o.KeyPassphraseFile = passphrase_file;
    o.StoreKeyPassphraseFile = store_passphrase_file;
  }
  o.ClearKeyPassphrase = clear_passphrase;
  // Three outcomes rather than two: " ON " turns the mode on, "no" turns it off, and an empty
  // value leaves the mark unset so the current setting stays. Any other word, such as "maybe",
  // exits with 2 instead of being taken as off.
  const std::string mode = base::toLower(base::trimSpace(insecure));
  if (mode == "on" || mode == "true" || mode == "1" || mode == "yes") {
    o.InsecureHostKeySet = o.InsecureHostKey = true;
  } else if (mode == "off" || mode == "false" || mode == "0" || mode == "no") {
    // Sets only the mark and relies on InsecureHostKey starting as false in the options struct.
    o.InsecureHostKeySet = true;
  } else if (!mode.empty()) {
    err << "invalid value for --insecure-host-key: " << base::quote(insecure) << " (use on|off)\n";
    return 2;
  }
  // Blank means the option was not used, so it must not reach parseTransportFlag, whose result
  // would be marked as a change.
  if (!base::trimSpace(type).empty()) {
    auto transport = parseTransportFlag(type);
    if (!transport) {
      err << transport.error().message() << "\n";
      return 2;
    }
    o.TransportSet = true;
    o.Transport = *transport;
  }
  // The returned record is what the summary below prints, so the user sees the method and stored
  // secrets as they now stand, including parts this call left alone.
  auto c = service.UpdateAuth(selector, o);
  if (!c) {
    return printFailure(err, "set-auth", c.error());
  }
  out << colorLabel("Updated auth for:") << " " << colorAccent(c->name) << "  " << colorLabel("method:") << " "
      << colorValue(c->auth_method) << "  " << colorLabel("stored:") << " " << colorValue(authStoredSummary(*c))
      << "\n";
  // Looks at the saved record, not at this command's options, so the warning comes back on each
  // update for as long as the mode stays on.
  if (c->insecure_host_key) {
    err << "warning: insecure host-key mode is ON (MITM risk). Use --insecure-host-key off to restore strict "
           "verification.\n";
  }
  return 0;
}

}  // namespace tarvik::cli

/*
 * Prints the software record of a cluster, or has the service scan for a new one. Show fetches the
 * cluster through Get and prints the record it carries; scan gathers optional SSH secrets first
 * and then calls SoftwareScan under a time limit. Both can answer in text or JSON. Mistakes in the
 * command line return 2 before the service is called.
 */
#include <fmt/format.h>

#include <chrono>

#include "base/context.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cluster/software.h"

namespace tarvik::cli {
namespace {

// Bounds the SoftwareScan call. The context is made after the passphrase has been read, so that
// reading takes nothing from the limit.
constexpr auto kScanLimit = std::chrono::seconds(20);
constexpr std::string_view kScanUsage = "usage: tarvik cluster software scan [name-or-id]\n";

// An empty summary is shown as "-", so the line never ends without a value.
std::string summaryColored(const std::string& summary) {
  if (summary.empty() || summary == "-") return colorCrit("-");
  if (summary == "none") return colorWarn(summary);
  return colorOK(summary);
}

// The three fixed labels are padded to nine characters before they are colored, so color codes
// can't upset the alignment.
void printSoftware(std::ostream& out, const cluster::Cluster& c) {
  const cluster::SoftwareInfo& sw = c.software;
  auto line = [&](const std::string& label, const std::string& value) {
    out << fmt::format("{} {}\n", label, value);
  };
  line(colorLabel("Cluster: "), colorAccent(c.name));
  line(colorLabel("Detected:"),
       sw.detected_at.isZero() ? colorWarn("never") : colorDim(sw.detected_at.utc().rfc3339()));
  line(colorLabel("Support: "), summaryColored(cluster::softwareSummary(sw)));
  // Versions are what the node's programs printed.
  for (const auto& [tool, version] : sw.versions) {
    // Tool names are padded to four characters: "abc" becomes "Version abc :". Longer names are
    // not cut.
    line(colorLabel(fmt::format("Version {:<4}:", base::sanitizeNodeText(tool))),
         colorInfo(base::sanitizeNodeText(version)));
  }
}

}  // namespace

int App::runClusterSoftware(cluster::Service& service, const Words& words, bool json) {
  if (auto code =
          familyUsage(out, err, words, "usage: tarvik cluster software <show|scan> [name-or-id]\n"))
    return *code;
  // front() needs a non-empty list. The checks below use the word gatedWord returns, while the
  // error message quotes the word as typed.
  const auto gated = gatedWord("cluster software", words.front());
  if (!gated) return 2;
  const std::string& sub = *gated;
  if (sub == "show") {
    auto selector = readNodeWord(err, Words(words.begin() + 1, words.end()),
                                 "usage: tarvik cluster software show [name-or-id]\n");
    if (!selector) return 2;
    auto c = service.Get(*selector);
    if (!c) {
      return printFailure(err, "software show", c.error());
    }
    // Show writes the bare software record; scan wraps its record in an object that also names the
    // cluster.
    if (json) {
      if (!writeJSONOrReport(out, err, "software show", c->software)) return 1;
    } else {
      printSoftware(out, *c);
    }
    return 0;
  }
  // "refresh" takes the same path as "scan".
  if (sub != "scan" && sub != "refresh") {
    err << "unknown software subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  OptionSet set("cluster software scan", err);
  auto& password = set.secret(base::SecretOption::kPassword, "", "Password override for SSH auth");
  auto& passphrase =
      set.secret(base::SecretOption::kKeyPassphrase, "", "Key passphrase override for SSH auth");
  auto& passphrase_file =
      set.localPath("key-passphrase-file", "", "File containing key passphrase override for SSH auth");
  // This call parses the line into set, which fills the references above, so the password and
  // passphrase must not be read earlier.
  auto node_word = readNodeWord(err, set, Words(words.begin() + 1, words.end()), kScanUsage);
  if (!node_word) return 2;
  const std::string& selector = *node_word;
  // Settles the option and the file into one passphrase. A failure here returns 2 and no scan
  // starts.
  auto key_passphrase = readSecretValueFileFlag("key passphrase", passphrase, passphrase_file);
  if (!key_passphrase) {
    err << "software scan: " << key_passphrase.error().message() << "\n";
    return 2;
  }
  auto ctx = base::Context::withTimeout(ambientContext(), kScanLimit);
  auto scan = service.SoftwareScan(ctx, selector, password, *key_passphrase);
  if (!scan) {
    return printFailure(err, "software scan", scan.error());
  }
  if (json) {
    base::JsonWriter w({.indent = "  "});
    w.beginObject();
    base::json::writeMember(w, "cluster", scan->cluster.name);
    w.key("software");
    cluster::writeJson(w, scan->info);
    w.endObject();
    return writeJSONTextOrReport(out, err, "software scan", w) ? 0 : 1;
  }
  out << "Software scan complete for " << base::quote(scan->cluster.name) << "\n";
  out << "Support: " << cluster::softwareSummary(scan->info) << "\n";
  return 0;
}

}  // namespace tarvik::cli

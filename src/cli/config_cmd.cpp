/*
 * Runs the config commands: saving the whole registry to an encrypted bundle and loading one back.
 * The dispatcher passes the sub-word through the gate and hands the remaining words to the export
 * or import handler. Both handlers keep the same order: refusal check, options, bundle path,
 * passphrase, and only then the store, which moves into a Service that does the work. Bad usage, a
 * refused command or a passphrase that cannot be asked for gives 2, while differing or empty
 * passphrases and a store that does not open give 1.
 */
#include <filesystem>

#include "base/quote.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_words.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/prompt.h"

namespace tarvik::cli {
namespace {

void printConfigHelp(std::ostream& out) {
  out << "Usage: tarvik config <command> [options]\n"
         "\n"
         "Commands:\n"
         "  export  Save all clusters, settings and credentials to a passphrase-encrypted bundle\n"
         "  import  Load a previously exported bundle (merge by default, --replace to wipe first)\n"
         "\n"
         "Examples:\n"
         "  tarvik config export ./backup.enc\n"
         "  tarvik config export --out ~/Desktop/tarvik.enc --password 'walnut-orbit-crane'\n"
         "  tarvik config import ./backup.enc\n"
         "  tarvik config import ./backup.enc --replace\n";
}

// Makes a path absolute for display and removes "." and ".." by text alone, without following
// links: "./backup.enc" in /home/op becomes "/home/op/backup.enc". If the current directory cannot
// be read, the path comes back as given.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

int App::runConfig(const Words& words, const std::string& config) {
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") {
    printConfigHelp(out);
    return 0;
  }
  // The empty case has returned above, so begin() + 1 stays within the words.
  const Words rest(words.begin() + 1, words.end());
  const auto gated = gatedWord("config", words[0]);
  if (!gated) return 2;
  if (*gated == "export") return runConfigExport(rest, config);
  if (*gated == "import") return runConfigImport(rest, config);
  err << "unknown config command " << base::quote(words[0]) << "\n\n";
  printConfigHelp(out);
  return 2;
}

// The chat refuses both: they move every secret at once, and an import
// replaces the registry, the lock and the allow-list.
int App::runConfigExport(const Words& words, const std::string& config) {
  // Asked before the options are read, so a refused line prompts for nothing and opens no store.
  if (refusedOn("config export")) return 2;
  OptionSet set("config export", err);
  auto& password =
      set.secret(base::SecretOption::kPassword, "", "Passphrase used to encrypt the export bundle");
  auto& out_opt = set.localPath("out", "", "Output file path (defaults to <arg> or tarvik-export.enc)");
  set.takesWords(1);
  if (!set.parse(words).ok()) return 2;
  if (set.was("out") && !set.args().empty()) {
    set.usage();  // two paths for one file
    return 2;
  }
  // The path comes from --out, then from the single word, then from the default name. Each is
  // trimmed first, so a blank --out falls through to the next choice.
  std::string path(base::trimSpace(out_opt));
  if (path.empty() && !set.args().empty()) path = std::string(base::trimSpace(set.args().front()));
  if (path.empty()) path = "tarvik-export.enc";

  // A --password of only white space trims to nothing and counts as not given, which leads to the
  // prompt.
  std::string passphrase(base::trimSpace(password));
  if (passphrase.empty()) {
    if (!canPromptInteractive(*this)) {
      err << "export: --password is required when running from TUI/non-interactive session\n";
      return 2;
    }
    auto first = promptPassword(out, "Export passphrase: ");
    if (!first) {
      return printFailure(err, "export", first.error());
    }
    // Asked twice because a mistyped passphrase would lock the bundle for good: nothing else
    // restores it.
    auto second = promptPassword(out, "Confirm passphrase: ");
    if (!second) {
      return printFailure(err, "export", second.error());
    }
    if (*first != *second) {
      err << "export: passphrases do not match\n";
      return 1;
    }
    passphrase = *first;
  }
  // Catches an empty answer given at both prompts, which passes the comparison above.
  if (passphrase.empty()) {
    err << "export: empty passphrase is not allowed\n";
    return 1;
  }
  // Opened only once the path and passphrase are settled, so a cancelled prompt leaves the
  // registry unopened.
  auto store = openStore(*this, config);
  if (!store) return 1;
  cluster::Service service(std::move(*store));
  if (auto st = service.Export(path, passphrase); !st) {
    return printFailure(err, "export", st.error());
  }
  out << colorLabel("Exported bundle:") << " " << colorAccent(absolutePath(path)) << "\n";
  out << colorDim("keep the passphrase safe — without it the bundle cannot be restored") << "\n";
  return 0;
}

int App::runConfigImport(const Words& words, const std::string& config) {
  if (refusedOn("config import")) return 2;
  OptionSet set("config import", err);
  auto& password =
      set.secret(base::SecretOption::kPassword, "", "Passphrase used when the bundle was exported");
  auto& in_opt = set.localPath("in", "", "Input bundle path");
  auto& replace = set.toggle("replace", false, "Wipe the local registry and replace it with the bundle");
  std::string path;
  // A leading path is taken off before parsing, so "backup.enc --replace" reads the options after
  // it. When the line starts with an option instead, the parser is allowed one word, which becomes
  // the path.
  if (!words.empty() && !words.front().starts_with("-")) {
    path = words.front();
    if (!set.parse(Words(words.begin() + 1, words.end())).ok()) return 2;
  } else {
    set.takesWords(1);
    if (!set.parse(words).ok()) return 2;
    if (!set.args().empty()) path = set.args().front();
  }
  // At this point path holds only a path given as a word, so this catches a line that has both
  // forms.
  if (set.was("in") && !path.empty()) {
    set.usage();  // two paths for one bundle
    return 2;
  }
  if (auto given = base::trimSpace(in_opt); !given.empty()) path = std::string(given);
  path = std::string(base::trimSpace(path));
  if (path.empty()) {
    err << "usage: tarvik config import <path> [--password <pw>] [--replace]\n";
    return 2;
  }
  std::string passphrase(base::trimSpace(password));
  if (passphrase.empty()) {
    if (!canPromptInteractive(*this)) {
      err << "import: --password is required when running from TUI/non-interactive session\n";
      return 2;
    }
    // Asked once, unlike in export: the bundle already fixes which passphrase is right.
    auto answer = promptPassword(out, "Import passphrase: ");
    if (!answer) {
      return printFailure(err, "import", answer.error());
    }
    passphrase = *answer;
  }
  if (passphrase.empty()) {
    err << "import: empty passphrase is not allowed\n";
    return 1;
  }
  auto store = openStore(*this, config);
  if (!store) return 1;
  cluster::Service service(std::move(*store));
  // Merge is the default; the local registry is wiped only when --replace is given.
  auto summary = service.Import(path, passphrase, replace ? "replace" : "merge");
  if (!summary) {
    return printFailure(err, "import", summary.error());
  }
  out << colorLabel("Import mode:") << " " << colorValue(summary->mode) << "\n";
  out << colorLabel("added:") << " " << colorValue(std::to_string(summary->added)) << "  " << colorLabel("replaced:")
      << " " << colorValue(std::to_string(summary->updated)) << "  " << colorLabel("total:") << " "
      << colorValue(std::to_string(summary->total)) << "\n";
  if (summary->telegram_applied) out << colorLabel("telegram:") << " " << colorValue("applied") << "\n";
  if (summary->locker_applied) out << colorLabel("locker:") << " " << colorValue("applied") << "\n";
  return 0;
}

}  // namespace tarvik::cli

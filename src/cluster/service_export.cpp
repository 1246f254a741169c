/*
 * Packs the registry and the files collected for it into one bundle sealed with a passphrase, and
 * restores such a bundle. Export loads, collects, encodes and seals in memory, and touches the
 * output path last. Import reads and opens the bundle, checks its nodes, restores its files, and
 * then either replaces the stored registry or merges into it. The files come before the save
 * because the registry being saved has to carry their restored paths.
 */
#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "cluster/export.h"
#include "cluster/service.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;
using base::Status;
using base::wrap;

Status Service::Export(std::string_view output_path, std::string_view passphrase) const {
  if (base::trimSpace(output_path).empty()) return fail("export: output path is required");
  // Only checked for blankness: the passphrase is used exactly as given.
  if (base::trimSpace(passphrase).empty()) return fail("export: password is required");

  auto reg = load();
  if (!reg) return fail(wrap("export: load registry", reg.error()));
  // Has to run before the bundle is built, because building it moves the registry out of `reg`.
  auto files = collectExportFiles(*reg);
  if (!files) return fail(files.error());

  ExportBundle bundle{.version = kExportVersion,
                      .exported_at = now().rfc3339(),
                      .registry = std::move(*reg),
                      .files = std::move(*files)};
  auto plaintext = base::json::encode(bundle, base::JsonStyle{.indent = "  "});
  if (!plaintext) return fail(wrap("export: encode bundle", plaintext.error()));
  // Sealing comes before any directory or file is created, so a failure up to here leaves the
  // output path as it was.
  auto text = sealExportBundle(*plaintext, passphrase);
  if (!text) return fail(text.error());

  const std::string out(output_path);
  // A dir of "." is the working directory, which needs no creating.
  if (const std::string dir = base::path::dir(out); dir != ".") {
    if (auto st = base::fs::mkdirAll(dir, 0700); !st) {
      return fail(wrap("export: create output dir", st.error()));
    }
  }
  // A device or a pipe takes the bundle in place; a file (a link's target
  // for a link) is replaced through a unique temporary name, as a fixed
  // "<out>.tmp" could be a planted link.
  auto target = base::fs::resolveNamedFile(out);
  if (!target) return fail(wrap("export: write output", target.error()));
  if (target->in_place) {
    if (auto st = base::fs::writeInPlace(*target, *text); !st) {
      return fail(wrap("export: write output", st.error()));
    }
    return {};
  }
  // The full text goes to the temporary file first, so an existing bundle keeps its content until
  // the rename.
  auto temp = base::fs::writeTemp(target->path, *text, 0600);
  if (!temp) return fail(wrap("export: write temp", base::fs::namedFileError(out, temp.error())));
  if (auto st = base::fs::renameOver(*temp, target->path); !st) {
    return fail(wrap("export: replace output", base::fs::namedFileError(out, st.error())));
  }
  return {};
}

Result<ImportSummary> Service::Import(std::string_view input_path, std::string_view passphrase,
                                      std::string_view mode) const {
  if (base::trimSpace(input_path).empty()) return fail("import: input path is required");
  if (base::trimSpace(passphrase).empty()) return fail("import: password is required");
  // An empty mode is accepted and ends up as a merge below. The match is exact, so "Replace" is
  // refused.
  if (!mode.empty() && mode != "merge" && mode != "replace") {
    return fail(fmt::format("import: unsupported mode {}", base::quote(mode)));
  }
  // Without a registry there is nowhere to restore key files to.
  if (!store_) return fail("import: config store not configured");

  auto content = base::fs::readFile(std::string(input_path));
  if (!content) return fail(wrap("import: read input", content.error()));
  auto bundle = openExportBundle(*content, passphrase);
  if (!bundle) return fail(bundle.error());
  // Before anything is written: a refused bundle restores no key file either.
  if (auto st = requireImportableNodes(bundle->registry); !st) return fail(st.error());
  Registry incoming = std::move(bundle->registry);

  if (!bundle->files.empty()) {
    auto restored = restoreExportFiles(DataDir(), bundle->files);
    if (!restored) return fail(restored.error());
    // Both branches below save `incoming`, so the restored paths have to be in it by now.
    applyRestoredFilePaths(incoming, *restored);
  }

  ImportSummary summary;
  if (mode == "replace") {
    summary.mode = "replace";
    ensureUniqueIDs(incoming);
    // The stored registry will consist of the bundle's nodes alone, so both counts are its size: a
    // bundle of 3 nodes gives added 3 and total 3.
    summary.added = summary.total = static_cast<int>(incoming.clusters.size());
    summary.telegram_applied = telegramCarried(incoming.telegram);
    summary.locker_applied = lockerCarried(incoming.locker);
    if (auto st = store_->Replace(incoming); !st) {
      // A busy registry is reported in its own words, without the "import: save" prefix. The merge
      // below does the same.
      if (base::is(st.error(), ErrRegistryBusy)) return fail(st.error());
      return fail(wrap("import: save", st.error()));
    }
    return summary;
  }

  summary.mode = "merge";
  bool merged_in = false;  // the current registry was read: a failure from here on is the save's
  // The merge works on the registry that updateRegistry hands in, and the counts are taken there,
  // while both sides are at hand.
  auto saved = updateRegistry([&](Registry& local) -> Status {
    MergeResult merged = mergeImportedRegistry(std::move(local), incoming);
    local = std::move(merged.registry);
    summary.total = static_cast<int>(local.clusters.size());
    summary.added = merged.added;
    summary.updated = merged.updated;
    summary.telegram_applied = merged.telegram_applied;
    summary.locker_applied = merged.locker_applied;
    merged_in = true;
    return {};
  });
  if (!saved) {
    if (base::is(saved.error(), ErrRegistryBusy)) return fail(saved.error());
    return fail(wrap(merged_in ? "import: save" : "import: load current", saved.error()));
  }
  return summary;
}

}  // namespace tarvik::cluster

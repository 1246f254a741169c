// The export bundle after decryption: the JSON, the names its key files are
// restored under, and both import modes over it. A restored name never
// leaves its folder; after a replace import's ensureUniqueIDs and after a
// merge into a registry of unique ids, every id is set and unique.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/export.h"
#include "cluster/normalize.h"
#include "fuzz_check.h"

namespace {

namespace cl = tarvik::cluster;
using tarvik::base::Time;

template <class T>
void checkUniqueIDs(const std::vector<T>& records) {
  std::set<std::string, std::less<>> seen;
  for (const auto& r : records) {
    FUZZ_CHECK(!r.id.empty());
    FUZZ_CHECK(seen.insert(r.id).second);
  }
}

void checkUniqueIDs(const cl::Registry& reg) {
  checkUniqueIDs(reg.clusters);
  checkUniqueIDs(reg.backups.targets);
  checkUniqueIDs(reg.backups.plans);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bundle = cl::parseExportBundle(in);
  if (!bundle) return 0;

  for (const auto& f : bundle->files) {
    const std::string name = cl::restoredFileName(f.original_path);
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('/') == std::string::npos);
    FUZZ_CHECK(name.front() != '.');
    FUZZ_CHECK(name != "..");
  }

  // Replace mode: the bundle's registry normalised, with unique ids.
  cl::Registry replaced = bundle->registry;
  cl::normalizeRegistry(replaced, Time::fromCivil(2026, 12, 15, 10, 0, 0));
  cl::ensureUniqueIDs(replaced);
  checkUniqueIDs(replaced);

  // Merge mode into an empty registry and into the bundle's own records,
  // where every name and id clashes.
  for (const cl::Registry& local : {cl::newRegistry(), replaced}) {
    auto merged = cl::mergeImportedRegistry(local, bundle->registry);
    checkUniqueIDs(merged.registry);
    FUZZ_CHECK(merged.registry.clusters.size() == local.clusters.size() +
                                                      static_cast<std::size_t>(merged.added));
  }
  return 0;
}

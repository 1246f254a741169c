// The history files of all three stores (network, availability, capacity)
// read back from any bytes, whole and from a time on. The input is written
// as each store's file in a temporary folder, then loaded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/time.h"
#include "fuzz_check.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"
#include "history/network_store.h"

namespace {

namespace hist = tarvik::history;
using tarvik::base::Time;

const std::string& baseDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/tarvik-fuzz-history-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }();
  return dir;
}

void writeFile(const std::string& path, std::string_view body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(body.data(), static_cast<std::streamsize>(body.size()));
}

template <class Store>
void load(const Store& store, std::string_view body) {
  const std::string path = store.Path("node");
  writeFile(path, body);
  for (Time since : {Time{}, Time::fromCivil(2026, 1, 1, 0, 0, 0)}) {
    auto got = store.Load("node", since);
    FUZZ_CHECK(got);
    for (const auto& r : *got) {
      FUZZ_CHECK(since.isZero() || !(r.timestamp < since));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  load(hist::NetworkStore::NewNetworkStore(baseDir()), body);
  load(hist::AvailabilityStore::NewAvailabilityStore(baseDir()), body);
  load(hist::CapacityStore::NewCapacityStore(baseDir()), body);
  return 0;
}

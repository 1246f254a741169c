// The option set over any words (the input split at NUL bytes), with one
// option of every kind. Parsing never throws; the words left are a tail of
// the input; each value given prints in a form that sets it again to the
// same value.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_set.h"
#include "fuzz_check.h"

namespace {

using namespace std::chrono_literals;
using tarvik::cli::Option;
using tarvik::cli::OptionKind;
using tarvik::cli::OptionSet;

void define(OptionSet& set) {
  set.toggle("v", false, "verbose");
  set.toggle("color", true, "use colour");
  set.text("name", "", "node `name`");
  set.integer("tail", 200, "Number of last log lines");
  set.real("ratio", 0.5, "share");
  set.duration("timeout", 2s, "how long");
  set.repeated("tag", "a tag, repeatable");
}

std::vector<std::string> words(std::string_view in) {
  std::vector<std::string> out;
  while (!in.empty()) {
    const auto nul = in.find('\0');
    out.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = words(std::string_view(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  OptionSet set("fuzz", out);
  define(set);
  auto r = set.parse(input);
  if (!r.ok()) {
    FUZZ_CHECK(r.help() || !r.message().empty());
    return 0;
  }
  const auto& rest = r.args();
  FUZZ_CHECK(rest.size() <= input.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    FUZZ_CHECK(rest[rest.size() - 1 - i] == input[input.size() - 1 - i]);
  }

  std::ostringstream out2;
  OptionSet again("fuzz", out2);
  define(again);
  set.visit([&](const Option& o) {
    if (o.kind == OptionKind::kRepeated) return;
    const std::string text = o.valueText();
    FUZZ_CHECK(again.set(o.name, text));
    FUZZ_CHECK(again.lookup(o.name)->valueText() == text);
  });
  (void)set.defaultsText();
  return 0;
}

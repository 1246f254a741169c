// A quick decoder for network lines in the layout our own writer gives
// them, which a full JSON parse and a field search only slow down.
#pragma once

#include <string_view>

#include "base/json_codec.h"
#include "history/network_store.h"

namespace tarvik::history {

// The JSON decoder and encoder of network records, by their field tables.
[[nodiscard]] base::Status readJson(base::json::Value v, NetworkSnapshot& out, std::string_view key);
void writeJson(base::JsonWriter& w, const NetworkSnapshot& v);

// Decodes `line` straight into `out` when it is laid out exactly as
// Append writes it: compact, the keys in table order and case, each once,
// plain ASCII text without escapes, and numbers that read back the same
// however they are parsed. Every field of `out` is then overwritten (its
// storage reused) with what the JSON decoder would have made of the line.
// False for any other line, which must then take the JSON decoder; `out`
// is left in no particular state.
[[nodiscard]] bool decodeNetworkLine(std::string_view line, NetworkSnapshot& out);

}  // namespace tarvik::history

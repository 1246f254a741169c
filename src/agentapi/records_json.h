// Decoding the agent's replies: only the files that read a reply body
// include it (it brings the JSON parser).
#pragma once

#include <string_view>

#include "agentapi/records.h"
#include "base/error.h"
#include "base/json_decode.h"

namespace tarvik::agentapi {

// Decodes one reply body. The body must be a JSON object (or null, which
// leaves every field zero); syntax and type errors come from the codec and
// never quote the body.
template <class T>
[[nodiscard]] base::Result<T> decodeReply(std::string_view body) {
  simdjson::dom::parser parser;
  auto root = base::json::parse(parser, body);
  if (!root) return base::fail(root.error());
  T out{};
  if (auto st = readJson(*root, out, ""); !st) return base::fail(st.error());
  return out;
}

}  // namespace tarvik::agentapi

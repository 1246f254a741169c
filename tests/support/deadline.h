// A context that ends after a while, for the calls a test bounds.
#pragma once

#include <chrono>

#include "base/context.h"

namespace tarvik::testing {

inline base::Context within(std::chrono::nanoseconds d) {
  return base::Context::withTimeout(base::Context::background(), d);
}

}  // namespace tarvik::testing

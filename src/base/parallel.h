// Work spread over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace tarvik::base {

// Calls `fn` once for each index below `n`, on up to `workers` threads
// (the calling one among them), each taking the next index not yet taken;
// returns once every call has returned. `fn` must be safe to run on
// several threads at once for different indices.
void forEachIndex(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& fn);

}  // namespace tarvik::base

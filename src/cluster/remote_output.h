// What the tool holds of a node's output, and the one sink that holds it:
// every remote command whose output the tool keeps (a step's word, a
// report, `cluster exec` for JSON or a text channel) keeps it in a
// HeldOutput under a bound stated in base/budget.h, never whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/byte_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "cluster/remote.h"
#include "cluster/service.h"

namespace tarvik::cluster {

// The bounds of what is held (base/budget.h), by the names used here.
using base::kJsonResultLimit;
using base::kRunResultLimit;
using base::kTextResultLimit;
using base::ResultBudget;

// Holds the end of what is written to it that `limit` names, as
// base::HeldBytes does: with `stop` the write past the limit fails with
// ErrOutputCut (and the copy ends), else the rest is dropped and counted.
// Not thread-safe.
class HeldOutput final : public ByteSink {
 public:
  explicit HeldOutput(OutputLimit limit) : held_(limit) {}
  base::Status write(std::string_view data) override;

  [[nodiscard]] const base::ByteQueue& kept() const { return held_.kept(); }
  [[nodiscard]] base::ByteQueue& kept() { return held_.kept(); }
  // Bytes dropped past the limit.
  [[nodiscard]] std::size_t leftOut() const { return held_.leftOut(); }
  // What is kept, with the line that says what was left out.
  [[nodiscard]] std::string takeText() { return held_.takeText(); }

 private:
  base::HeldBytes held_;
};

// Service::RunRemoteShell with the output handed to the sinks as it comes
// (streamRemoteCommand); errors as RunRemoteShell, a time limit met with
// what the stop did on the node after it.
[[nodiscard]] base::Status streamRemoteShell(const Service& service, const base::Context& ctx,
                                             std::string_view selector, std::string_view command,
                                             RemoteSinks sinks, RemoteStop stop = RemoteStop::end);

}  // namespace tarvik::cluster

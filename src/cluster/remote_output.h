// A remote command's output held once, as it arrives, in blocks: for output
// that goes on as it stands (a file's bytes, an archive), however large.
#pragma once

#include <string_view>

#include "base/byte_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "cluster/service.h"

namespace tarvik::cluster {

// runRemoteCommand with the output in blocks, never joined.
[[nodiscard]] base::Result<base::ByteQueue> runRemoteCommandOutput(const base::Context& ctx,
                                                                   net::ssh::Client& client,
                                                                   std::string_view command);

// Service::RunRemoteShell with the output in blocks.
[[nodiscard]] base::Result<base::ByteQueue> runRemoteShellOutput(const Service& service,
                                                                 const base::Context& ctx,
                                                                 std::string_view selector,
                                                                 std::string_view command);

}  // namespace tarvik::cluster

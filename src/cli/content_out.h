// The one way out for content that is a node's or a file's own (a remote
// command's output): the bytes as they stand where the App's result stream
// is a byte sink (a file or a pipe: base::GateStreamBuf::byteSink), cleaned
// as a node's text where a person reads it (a terminal, the console, the
// chat, a task's log).
#pragma once

#include <string_view>

#include "base/byte_queue.h"
#include "cli/app.h"

namespace tarvik::cli {

void writeContent(App& app, const base::ByteQueue& content);
void writeContent(App& app, std::string_view content);

}  // namespace tarvik::cli

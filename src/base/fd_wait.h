// Waiting on a descriptor that a context can cut short, and writing to one
// whose reader may stop reading without going away: a stalled pipe must not
// hold a command past its time limit or its first stop.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarvik::base {

// Returns at once when `fd` reports one of `events` (poll(2)'s POLLIN,
// POLLOUT; an error or a hang-up counts as ready, the next read or write
// tells which), even after the context's end; otherwise waits until it does
// or `ctx` ends, then returns the context's error as it is. Errors:
// "poll: <reason>".
[[nodiscard]] Status waitReady(const Context& ctx, int fd, short events);

// How much one write to `fd` may carry once waitReady(POLLOUT) said it has
// room, without blocking again: PIPE_BUF to a pipe or a socket (a pipe with
// a free slot takes that much at once), anything to the rest (a file, a
// device, a terminal).
[[nodiscard]] std::size_t writeRoom(int fd);

// Writes all of `data` to `fd` (not owned; blocking or not), each piece
// once waitReady says the reader has room. A failed write is
// "write <name>: <reason>" with its errno (EPIPE for a reader that went
// away; ENOSPC for a write that takes nothing); at the context's end while
// waiting, the context's error as it is, with `*ctx_ended` set (if given).
// `room` is writeRoom(fd), taken once by a caller that writes often.
[[nodiscard]] Status writeAllWithin(const Context& ctx, int fd, std::string_view data,
                                    std::string_view name, std::size_t room,
                                    bool* ctx_ended = nullptr);

}  // namespace tarvik::base

#include "cli/chat_line.h"

namespace tarvik::cli {
namespace {
// Per thread: the in-process runner runs a line on the thread that asked
// for it, and the scheduler runs its tasks the same way.
thread_local bool chat_line = false;
}  // namespace

std::string chatRefusal(std::string_view what) {
  return "running `" + std::string(what) + "` from bot channel is blocked";
}

ChatLineScope::ChatLineScope(bool from_chat) : previous_(chat_line) {
  chat_line = previous_ || from_chat;
}
ChatLineScope::~ChatLineScope() { chat_line = previous_; }
bool ChatLineScope::active() { return chat_line; }

}  // namespace tarvik::cli

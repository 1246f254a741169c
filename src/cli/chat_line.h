// The chat's refusals in one place: the line that reports one, and whether
// the command being run on this thread is a line of the chat (typed there,
// or stored work made there), which the option set consults to refuse
// options that name a file of this machine.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::cli {

// "running `<what>` from bot channel is blocked".
[[nodiscard]] std::string chatRefusal(std::string_view what);

// While it lives, the commands run on this thread are the chat's when
// `from_chat` is true or an enclosing scope's were: a line that another
// line starts never sheds the chat's refusals. Scopes nest; each gives back
// the state it found.
class ChatLineScope {
 public:
  explicit ChatLineScope(bool from_chat);
  ~ChatLineScope();
  ChatLineScope(const ChatLineScope&) = delete;
  ChatLineScope& operator=(const ChatLineScope&) = delete;

  // Whether a scope of the chat is open on this thread.
  [[nodiscard]] static bool active();

 private:
  bool previous_;
};

}  // namespace tarvik::cli

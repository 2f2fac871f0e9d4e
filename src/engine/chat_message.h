// One message of a chat, as the engine receives it.
#pragma once

#include <string>

namespace ostrand {

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "developer"
  std::string content;
};

}  // namespace ostrand

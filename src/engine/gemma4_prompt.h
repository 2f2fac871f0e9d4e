// The Gemma 4 turn format. Gemma 4's built-in chat template needs a Jinja engine, which
// llama.cpp's template code does not have, so the engine writes the turns itself.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "engine/chat_message.h"

namespace ostrand {

// Renders messages[start..] as a Gemma 4 prompt that ends with an open model turn. `think`
// switches the model's thinking on; the caller derives it from every system message of the
// request, also those before `start`. Fails for a role other than system, user, developer
// and assistant.
std::expected<std::string, std::string> render_gemma4_prompt(
    const std::vector<ChatMessage>& messages, std::size_t start, bool think);

}  // namespace ostrand

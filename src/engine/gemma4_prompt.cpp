/*
 * Renders chat messages into Gemma 4 turn text, one "<|turn>role" ... "<turn|>" block per turn,
 * and ends with an open model turn for the reply. Earlier assistant messages lose their thought
 * channels and every content is trimmed of Unicode white space. Consecutive assistant messages
 * share a single model turn, and the thinking marker goes into the first system turn or into a
 * system turn added for it.
 */
#include "engine/gemma4_prompt.h"

#include <string_view>

#include "text_util.h"

namespace ostrand {
namespace {

constexpr std::string_view kUnsupportedRole =
    "Gemma 4 text chat does not support this message role.";

// Earlier assistant turns are sent without their thought channels: of each piece between
// "<channel|>" markers only the text before "<|channel>" is kept.
std::string visible_assistant_text(std::string_view content) {
  std::string kept;
  std::size_t pos = 0;
  // Worked example: "a<|channel>t<channel|>b" splits at "<channel|>" into "a<|channel>t" and "b";
  // the first keeps "a", the second keeps all of "b", giving "ab".
  while (true) {
    const std::size_t close = content.find("<channel|>", pos);
    std::string_view piece = content.substr(pos, close == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : close - pos);
    kept.append(piece.substr(0, piece.find("<|channel>")));
    if (close == std::string_view::npos) break;
    pos = close + std::string_view("<channel|>").size();
  }
  return std::string(trim_unicode_white_space(kept));
}

bool opens_with_system_turn(const ChatMessage& message) {
  return message.role == "system" || message.role == "developer";
}

}  // namespace

std::expected<std::string, std::string> render_gemma4_prompt(
    const std::vector<ChatMessage>& messages, std::size_t start, bool think) {
  // A start at or past the end renders no messages, only the think turn (if asked) and the open
  // model turn.
  const std::size_t count = start < messages.size() ? messages.size() - start : 0;
  auto at = [&](std::size_t i) -> const ChatMessage& { return messages[start + i]; };

  std::string prompt = "<bos>";
  // Without a leading system or developer message, thinking needs a system turn of its own;
  // otherwise the marker is written inside that first turn.
  if (think && (count == 0 || !opens_with_system_turn(at(0)))) {
    prompt += "<|turn>system\n<|think|>\n<turn|>\n";
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ChatMessage& message = at(i);
    const std::string& role = message.role;
    if (role != "system" && role != "user" && role != "developer" && role != "assistant") {
      return std::unexpected(std::string(kUnsupportedRole));
    }
    const bool assistant = role == "assistant";
    // An assistant message after another assistant message continues the same model turn, because
    // the previous one left its turn open.
    const bool continues_model_turn = assistant && i > 0 && at(i - 1).role == "assistant";
    if (!continues_model_turn) {
      std::string_view turn = role;
      if (assistant) turn = "model";
      // Only a developer message at the start becomes a system turn; later ones keep "developer"
      // as the turn name.
      if (role == "developer" && i == 0) turn = "system";
      prompt += "<|turn>";
      prompt += turn;
      prompt += '\n';
    }
    if (think && i == 0 && opens_with_system_turn(message)) prompt += "<|think|>\n";
    if (assistant) {
      prompt += visible_assistant_text(message.content);
    } else {
      prompt += trim_unicode_white_space(message.content);
    }
    const bool next_is_assistant = i + 1 < count && at(i + 1).role == "assistant";
    // An assistant message followed by another leaves the model turn open for it.
    if (!(assistant && next_is_assistant)) prompt += "<turn|>\n";
  }
  prompt += "<|turn>model\n";
  return prompt;
}

}  // namespace ostrand

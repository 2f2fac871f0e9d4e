// Turning chat messages into the prompt tokens of a loaded model: the system-message rule
// that takes small models out of their thinking mode, rendering through the model's chat
// template (or the Gemma 4 turn format), the clean-up of earlier assistant turns, the Qwen 3
// no-think suffix and the beginning-of-sequence rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "engine/chat_message.h"

namespace ostrand {

// True when the last line of `text` that is non-empty after trimming is exactly `line` once
// trimmed. Lines end at "\n"; a "\r" before it belongs to the separator.
bool ends_with_line(std::string_view text, std::string_view line);
bool ends_with_think_line(std::string_view text);  // the think switch: "/think"

// For models of 1 to 9,000,000,000 parameters, appends a "/no_think" line to a system text
// that does not ask for thinking; other texts and models are left unchanged.
std::string apply_no_think(std::uint64_t n_params, std::string_view text);

// Applies apply_no_think to the first system message, or inserts a system message at the
// front when the model needs one and the chat has none.
void apply_system_message_rule(std::uint64_t n_params, std::vector<ChatMessage>& messages);

// Earlier Qwen 3 assistant turns are sent without their thinking block.
std::string strip_assistant_thinking(std::string_view architecture, std::string_view role,
                                     std::string_view content);

bool is_gemma4(std::string_view architecture);
bool is_qwen3_family(std::string_view architecture);

// What prompt building reads from the model once per reply.
struct ChatModelFacts {
  const llama_model* model = nullptr;
  std::string architecture;               // "general.architecture", empty when absent
  std::optional<std::string> add_bos;     // "tokenizer.ggml.add_bos_token" as text
  const char* chat_template = nullptr;    // owned by the model; null when it has none
  llama_token bos = LLAMA_TOKEN_NULL;     // negative when the vocabulary has none
};

ChatModelFacts read_chat_model_facts(const llama_model* model);

// A metadata value of the model as text, or nothing when the key is absent.
std::optional<std::string> model_meta_text(const llama_model* model, const char* key);

// Inserts the BOS token for "llama" and "gemma3" models that declare add_bos "true" (exactly).
std::expected<void, std::string> apply_bos_rule(std::vector<llama_token>& tokens,
                                                std::string_view architecture,
                                                const std::optional<std::string>& add_bos,
                                                llama_token bos);

// Tokenises prompt text with special-token texts parsed and no BOS/EOS added by llama.cpp.
// Errors carry the bare description.
std::expected<std::vector<llama_token>, std::string> tokenize_prompt_text(
    const llama_vocab* vocab, std::string_view text);

// Renders messages[start..] with the generation prompt and tokenises the result. `messages`
// is the whole list after the system-message rule: the Gemma 4 think switch and the Qwen 3
// no-think suffix look at every system message, also those before `start`.
std::expected<std::vector<llama_token>, std::string> build_prompt_tokens(
    const ChatModelFacts& facts, const std::vector<ChatMessage>& messages, std::size_t start);

// The tokens of messages[0..count] rendered with the chat template and no generation prompt,
// for saving a reusable prompt prefix. Nothing for count 0, for Gemma 4 and on any failure.
std::optional<std::vector<llama_token>> checkpoint_prompt_tokens(
    const llama_model* model, const std::vector<ChatMessage>& messages, std::size_t count);

}  // namespace ostrand

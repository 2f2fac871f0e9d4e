// One reply of a loaded model: prompt building with history dropping, chunked prefill, the
// sampling loop with stop strings, the thinking budget and UTF-8 carry-over, streamed to the
// caller's event sink as it is produced.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_message.h"
#include "engine/engine.h"
#include "engine/llama/load.h"
#include "engine/llama/load_plan.h"
#include "engine/prefix_reuse.h"

struct llama_context;
struct llama_model;

namespace ostrand {

struct GenerateRequest {
  std::string chat_id;     // copied into every ReplyText event
  std::string message_id;  // copied into every ReplyText event
  std::vector<ChatMessage> messages;  // oldest first
  std::uint32_t max_tokens = 0;       // 0 counts as 1
  bool greedy = false;
};

// How a finished reply ended.
inline constexpr std::uint8_t kStopEnd = 0;     // end-of-generation token or stop string
inline constexpr std::uint8_t kStopLength = 1;  // token limit or end of the context
inline constexpr std::uint8_t kStopCancel = 2;  // the cancel flag

struct FinishedReply {
  std::uint8_t stop_kind = kStopEnd;
  // The fields below are meaningful only when stop_kind is not kStopCancel (except tokens).
  bool whole_history = true;  // no message had to be dropped to fit the prompt
  std::uint8_t context_percent = 0;
  std::uint32_t tokens = 0;  // generated tokens
  std::optional<std::uint64_t> first_text_ms;  // from the call's start to the first text pushed
  // Prompt tokens restored from a saved prefix instead of being decoded, and the time the
  // decoding of the rest took.
  std::uint32_t restored_tokens = 0;
  std::uint64_t prefill_ms = 0;
};

using GenerateOutcome = std::expected<FinishedReply, EngineStatus>;

// What a reply needs of a loaded engine. Everything pointed to stays owned by the engine.
struct ReplyEngine {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  std::uint32_t n_ctx = 0;  // the context length the engine asked llama.cpp for
  // Saved prompt prefixes; none leaves prefix reuse off for this engine.
  PrefixCache* prefix_cache = nullptr;
  // The load, for speed receipts and run reports. Without a plan no receipt is written.
  std::optional<LoadPlan> plan;
  std::string load_id;
  std::string model_file_name;
  std::optional<std::string> expected_sha256;
  std::uint32_t offloaded_layers = 0;
  bool gpu_chosen = false;
};

// The view of a loaded engine; its prefix cache is the one the replies fill.
ReplyEngine reply_engine(LoadedEngine& engine);

// The token limits of one reply for an effective context size n (> 9).
struct ReplyLimits {
  std::int64_t room = 0;
  std::int64_t max_new = 0;       // the reply's length limit before the prompt is known
  std::int64_t prompt_limit = 0;  // the longest prompt that is accepted
};
ReplyLimits reply_limits(std::int64_t n, std::uint32_t max_tokens);

inline constexpr const char* kContextTooSmall = "The loaded context window is too small for chat.";
inline constexpr const char* kMessageTooLong =
    "This message is too long for the model\u2019s context window.";
inline constexpr const char* kEmptyPrompt = "empty prompt";
inline constexpr const char* kNoReplyText = "The model ended its reply before producing any text.";
inline constexpr const char* kBudgetNoteText =
    "\n[Brask: thinking budget reached. Give the final answer now.]\n";

// Produces one reply to `request.messages`, pushing every visible text piece to `sink` as a
// ReplyText event. Blocks the calling thread; `cancel` may be set from any thread and ends
// the reply with kStopCancel at the next check. The context's memory is cleared first and is
// left holding the prompt and the fed-back reply tokens.
GenerateOutcome generate_reply(const ReplyEngine& engine, const GenerateRequest& request,
                               EventSink& sink, const std::atomic<bool>& cancel);



}  // namespace ostrand

// The prompt command: verify the model's digest, load it, answer one prompt, unload it.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_dir.h"
#include "engine/engine.h"
#include "engine/llama/backend_choice.h"
#include "engine/llama/generate.h"
#include "engine/llama/load.h"
#include "headless/prompt_precheck.h"
#include "headless/roads.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {

namespace {

// The road's own failure texts; the length notice is not a failure but goes to standard error
// after the answer is printed.
constexpr const char* kNoAnswer = "engine produced no answer";
constexpr const char* kGenerationStopped = "generation stopped";
constexpr const char* kLengthNotice = "Stopped at the length limit. This answer is incomplete.";

// Concatenates the ReplyText events in order and skips every other event kind; with no such event
// the text is empty, which answer reports as kNoAnswer.
std::string collect_reply_text(std::vector<EngineEvent> events) {
  std::string text;
  for (auto& event : events) {
    if (auto* reply = std::get_if<ReplyText>(&event)) text += reply->text;
  }
  return text;
}

const char* device_label(bool cpu_only) { return cpu_only ? "cpu" : "gpu"; }

// What the road keeps of a load and of a reply.
struct LoadResult {
  std::uint64_t load_ms = 0;
  std::uint32_t offloaded_layers = 0;
  bool cpu_only = true;
  bool gpu_chosen = false;
};

struct GenerateResult {
  std::uint8_t stop_kind = 0;
  std::uint32_t tokens = 0;
  std::optional<std::uint64_t> first_text_ms;
};

std::unique_ptr<LoadedEngine> new_engine_slot() { return std::make_unique<LoadedEngine>(); }

std::shared_ptr<EventSink> new_event_sink() { return std::make_shared<EventSink>(); }

// A failed load becomes its display_text as the command's error; a successful one keeps only the
// four fields the timing line and the road use.
std::expected<LoadResult, std::string> load_outcome_to_result(const LoadOutcome& outcome) {
  if (!outcome) return std::unexpected(display_text(outcome.error()));
  return LoadResult{outcome->load_ms, outcome->offloaded_layers, outcome->cpu_only,
                    outcome->gpu_chosen};
}

std::expected<GenerateResult, std::string> generate_outcome_to_result(
    const GenerateOutcome& outcome) {
  if (!outcome) return std::unexpected(display_text(outcome.error()));
  return GenerateResult{outcome->stop_kind, outcome->tokens, outcome->first_text_ms};
}

// One load-generate-unload cycle on a slot that the caller frees afterwards.
std::expected<void, std::string> answer(const PromptCommand& command,
                                        const CommandContext& context, LoadedEngine& engine,
                                        std::shared_ptr<EventSink>& sink,
                                        const std::atomic<bool>& cancel,
                                        std::uint64_t verify_ms) {
  const LoadRequest load_request{"headless", "headless", command.model_path, command.sha256};
  const auto loaded = load_outcome_to_result(load_model(engine, load_request, sink, cancel));
  if (!loaded) return std::unexpected(loaded.error());

  // Taken after the load, so generateMs covers generation only, while elapsedMs counts from the
  // command's start through verification and loading.
  const auto generate_start = std::chrono::steady_clock::now();
  GenerateRequest generate_request;
  generate_request.chat_id = "headless";
  generate_request.message_id = "answer";
  // The "/no_think" system message is how the usage text's "Qwen3 thinking is disabled" is
  // applied; the user's prompt goes in unchanged.
  generate_request.messages = {ChatMessage{"system", "/no_think"},
                               ChatMessage{"user", command.prompt}};
  generate_request.max_tokens = command.max_tokens;
  generate_request.greedy = false;
  const ReplyEngine reply_view = reply_engine(engine);
  const auto reply =
      generate_outcome_to_result(generate_reply(reply_view, generate_request, *sink, cancel));
  if (!reply) return std::unexpected(reply.error());

  // The model is unloaded before the text is judged or printed; run_prompt unloads the slot again
  // afterwards, so the error returns above also end unloaded.
  unload_model(engine);
  const std::string text = collect_reply_text(snapshot_events(*sink));
  // White space alone counts as no answer. This is checked before the stop kind, so a cancelled
  // reply with no text reports kNoAnswer rather than kGenerationStopped.
  if (trim_unicode_white_space(text).empty()) return std::unexpected(kNoAnswer);
  if (reply->stop_kind == kStopCancel) return std::unexpected(kGenerationStopped);

  // The answer is printed untrimmed. If standard output cannot be written, the command fails and
  // no timing line is written.
  if (auto printed = print_result_line(text); !printed) return std::unexpected(printed.error());
  const bool length_limited = reply->stop_kind == kStopLength;
  if (length_limited) print_diagnostic_line(kLengthNotice);

  // nlohmann's objects keep their keys in sorted byte order.
  nlohmann::json timing = nlohmann::json::object();
  timing["cpuFasterThanGpu"] = cpu_faster_than_gpu();
  timing["device"] = device_label(loaded->cpu_only);
  timing["elapsedMs"] = elapsed_ms(context.start);
  // Null when the reply reported no time for its first text.
  timing["firstTokenMs"] = reply->first_text_ms ? nlohmann::json(*reply->first_text_ms)
                                                : nlohmann::json(nullptr);
  timing["generateMs"] = elapsed_ms(generate_start);
  timing["lengthLimited"] = length_limited;
  timing["loadMs"] = loaded->load_ms;
  timing["tokens"] = reply->tokens;
  timing["verifyMs"] = verify_ms;
  print_diagnostic_line(timing.dump());
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> prompt_precheck(const PromptCommand& command,
                                                          const CommandContext& context) {
  // The data directory is not registered yet, so this check writes no cache entry.
  CheckResult check = verify_model_sha256(command.model_path, command.sha256);
  // Any verdict other than matched, an unreadable file included, gives the same kDigestMismatch
  // text, and the data directory is then left unregistered.
  if (check.verdict != CheckVerdict::matched) return std::unexpected(kDigestMismatch);
  // Measured from the command's start, so verifyMs also counts the data directory's creation and
  // the HTTP client's setup.
  std::uint64_t verify_ms = elapsed_ms(context.start);
  register_data_dir(context.data_dir);
  return verify_ms;
}

std::expected<void, std::string> run_prompt(const PromptCommand& command,
                                            const CommandContext& context) {
  auto verify_ms = prompt_precheck(command, context);
  if (!verify_ms) return std::unexpected(verify_ms.error());

  auto engine = new_engine_slot();
  auto sink = new_event_sink();
  const std::atomic<bool> cancel{false};
  auto result = answer(command, context, *engine, sink, cancel, *verify_ms);
  // Teardown runs whatever answer returned: the sink is released, the slot unloaded and then
  // freed, and answer's result is returned only afterwards.
  sink.reset();
  unload_model(*engine);
  engine.reset();
  return result;
}

}  // namespace ostrand

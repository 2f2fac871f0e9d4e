/*
 * Produces one chat reply on a loaded llama.cpp context and streams its text to an EventSink.
 * generate_reply fits the prompt by dropping the oldest messages, clears the context, lets a saved
 * prefix refill its start and prefills the rest in chunks that stop at checkpoints. It then
 * samples one token at a time until an end-of-generation token, a stop string, the length limit or
 * cancellation. Thinking-family models get a budget note injected at most once to close a long
 * thinking block. After the loop, a speed receipt and possibly a run report are recorded;
 * reply_engine builds the view of a LoadedEngine that generate_reply reads.
 */
#include "engine/llama/generate.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include <llama.h>

#include "atomic_json.h"
#include "data_dir.h"
#include "engine/llama/batch.h"
#include "engine/llama/chat_prompt.h"
#include "engine/llama/speed_receipts.h"
#include "proven_fit/run_report.h"
#include "stops.h"
#include "text_util.h"

namespace ostrand {
namespace {

using Clock = std::chrono::steady_clock;

// Prompt tokens decoded per llama_decode call; also the batch capacity.
constexpr std::int32_t kPrefillChunk = 512;

// Thinking budget: a thinking block is closed for the model once it has fed back this many
// thinking tokens, has been thinking this long, or is this close to its token limit.
constexpr std::int64_t kMaxThinkingTokens = 1499;
constexpr std::chrono::milliseconds kMaxThinkingTime{60'000};
constexpr std::int64_t kAnswerReserveTokens = 256;

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  // Clamped to zero before the cast so the result is never a wrapped unsigned value.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// --- UTF-8 -------------------------------------------------------------------------------

// --- thinking ------------------------------------------------------------------------------

bool is_thinking_family(std::string_view architecture) {
  return is_qwen3_family(architecture) || is_gemma4(architecture);
}

// Whether the reply is inside an unclosed thinking block.
bool thinking_open(std::string_view architecture, std::string_view reply_text) {
  // A block is open when the last opening marker has no closing marker after it.
  // "<think>a</think><think>b" is open and "<think>a</think>" is not; Gemma 4 uses its channel
  // markers instead.
  const bool gemma = is_gemma4(architecture);
  const std::string_view open_marker = gemma ? "<|channel>thought" : "<think>";
  const std::string_view close_marker = gemma ? "<channel|>" : "</think>";
  const std::size_t open = reply_text.rfind(open_marker);
  if (open == std::string_view::npos) return false;
  const std::size_t close = reply_text.rfind(close_marker);
  return close == std::string_view::npos || close < open;
}

std::string budget_note(std::string_view architecture) {
  // The note ends with the closing marker, so once it is in reply_text thinking_open returns
  // false.
  return std::string(kBudgetNoteText) + (is_gemma4(architecture) ? "<channel|>" : "</think>\n\n");
}

// --- llama.cpp helpers ----------------------------------------------------------------------

std::string describe_decode_failure(std::int32_t rc) {
  // Codes as llama_decode reports them; any other value is shown by its number.
  switch (rc) {
    case 1: return "no free KV-cache slot for the batch";
    case 2: return "the computation was aborted";
    case -1: return "the batch held no tokens or was invalid";
    default: return "llama_decode returned " + std::to_string(rc);
  }
}

EngineStatus decode_failure(std::string_view prefix, std::int32_t rc) {
  std::string text = std::string(prefix) + describe_decode_failure(rc);
  // The failure is flagged as out of memory according to classify_oom's reading of the message
  // text.
  const bool oom = classify_oom(text);
  return EngineStatus::crashed(oom, std::move(text));
}

struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

std::uint32_t clock_seed() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Uses the lower 32 bits of wall-clock nanoseconds, so non-greedy replies differ from run to
  // run; a clock before the epoch falls back to the fixed seed 42.
  if (ns < 0) return 42;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFFFFFFu);
}

// The chain keeps only the 40 most likely tokens (top-k), so sampling never needs more.
constexpr std::size_t kTopK = 40;

SamplerPtr make_sampler(bool greedy) {
  // Greedy takes the highest logit. Otherwise the chain keeps the top 40, then the smallest set
  // reaching probability 0.9 (at least one token), scales by temperature 0.7 and draws with the
  // clock seed.
  if (greedy) return SamplerPtr(llama_sampler_init_greedy());
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  SamplerPtr chain(llama_sampler_chain_init(params));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(static_cast<std::int32_t>(kTopK)));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.9f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(0.7f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(clock_seed()));
  return chain;
}

// Samples the next token from the last logits. llama_sampler_sample would hand the chain an
// array of the whole vocabulary (about 150,000 entries for many models, rebuilt for every
// token); since the chain starts with top-k (or is greedy), the same choice is made from the
// `keep` highest logits, found here in one pass, sorted highest first.
llama_token sample_token(llama_sampler* sampler, llama_context* ctx, std::int32_t n_vocab,
                         std::size_t keep, std::vector<llama_token_data>& top) {
  // Index -1 reads the last logits row decoded, which is why the prefill and each decode step ask
  // for logits of their final token only.
  const float* logits = llama_get_logits_ith(ctx, -1);
  const auto higher = [](const llama_token_data& a, const llama_token_data& b) {
    return a.logit > b.logit;
  };
  // `top` is kept as a heap whose front is the lowest logit held, so each further logit is
  // compared with one value and replaces it only when higher.
  top.clear();
  for (llama_token id = 0; id < n_vocab; ++id) {
    const float logit = logits[id];
    if (top.size() < keep) {
      top.push_back({id, logit, 0.0f});
      std::push_heap(top.begin(), top.end(), higher);  // lowest kept logit at the front
    } else if (logit > top.front().logit) {
      std::pop_heap(top.begin(), top.end(), higher);
      top.back() = {id, logit, 0.0f};
      std::push_heap(top.begin(), top.end(), higher);
    }
  }
  // sort_heap with the same comparator puts the highest logit first, matching sorted=true in the
  // array; selected -1 is filled in by the sampler.
  std::sort_heap(top.begin(), top.end(), higher);
  llama_token_data_array candidates{top.data(), top.size(), -1, true};
  llama_sampler_apply(sampler, &candidates);
  const llama_token token = candidates.data[candidates.selected].id;
  llama_sampler_accept(sampler, token);
  return token;
}

// The text of a sampled token; special tokens are rendered only where the reply format
// needs them (Gemma 4's channel markers). Empty when llama.cpp cannot convert it.
std::string token_piece(const llama_vocab* vocab, llama_token token, bool special) {
  char small[64];
  // A 64-byte stack buffer covers most pieces. A negative result means it was too short, so one
  // 512-byte retry follows, and a longer piece yields "".
  std::int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, special);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  std::string large(512, '\0');
  n = llama_token_to_piece(vocab, token, large.data(), static_cast<std::int32_t>(large.size()), 0,
                           special);
  if (n < 0) return {};
  large.resize(static_cast<std::size_t>(n));
  return large;
}

// --- speed receipts, run reports ---------------------------------------------------------

// Records prefill time, decode speed and first-text time of a finished reply for this model
// and load plan, while a data directory is registered. Failures are dropped: a receipt never
// changes the reply.
void record_reply_speed(const ReplyEngine& engine, std::uint64_t prefill_ms,
                        double tokens_per_second, std::optional<std::uint64_t> first_text_ms) {
  const auto data_dir = registered_data_dir();
  if (!data_dir || !engine.plan) return;
  SpeedReceipt receipt;
  // Receipts are keyed by the expected SHA-256 when known, otherwise by the load id.
  receipt.sha256 = utf8_lossy(engine.expected_sha256.value_or(engine.load_id));
  receipt.planHash = load_plan_hash(*engine.plan);
  receipt.prefillMs = prefill_ms;
  receipt.decodeTokS = tokens_per_second;
  if (first_text_ms) receipt.coldStartS = static_cast<double>(*first_text_ms) / 1000.0;
  receipt.ssdMbps = 0.0;
  receipt.recordedAt = utc_date_time_now();
  (void)record_speed_receipt(*data_dir, speed_receipt_key(receipt.sha256, receipt.planHash),
                             receipt);
}

// A reply of at least kRunReportMinTokens tokens is reported on a thread of its own when a
// run-report context is configured; the reply does not wait for it.
void maybe_spawn_run_report(const ReplyEngine& engine, std::uint32_t generated, double decode_ms,
                            std::optional<std::uint64_t> first_text_ms) {
  if (generated < kRunReportMinTokens || !proven_fit_configured()) return;
  RunReportInput input;
  input.load_id = engine.load_id;
  input.file_name = engine.model_file_name;
  input.expected_sha256 = engine.expected_sha256;
  input.runtime = "llama.cpp";
  input.failure_kind = "none";
  // decode_ms runs from the first shown text to the end, so the first token is left out and
  // generated − 1 tokens are counted: 101 tokens over 5,000 ms give 20 per second.
  input.decode_rate = static_cast<double>(generated - 1) / (decode_ms / 1000.0);
  input.first_text_ms = first_text_ms.value_or(0);
  input.process_memory = 0;
  input.context_size = engine.n_ctx;
  // Full offload needs a chosen GPU, at least one offloaded layer and a plan that keeps no experts
  // on the CPU.
  input.full_offload = engine.gpu_chosen && engine.offloaded_layers > 0 && engine.plan &&
                       !engine.plan->expertsOnCpu;
  input.any_offload = engine.offloaded_layers > 0;
  input.success = true;
  spawn_proven_fit_report(std::move(input));
}

}  // namespace

ReplyLimits reply_limits(std::int64_t n, std::uint32_t max_tokens) {
  ReplyLimits limits;
  // For n 4096 and max_tokens 512: room is 4096 − 8 − 64 = 4024 and max_new is 512. The reserve is
  // min(512, 1024, 256) + 8 = 264, so prompt_limit is 3832.
  limits.room = n - 8 - std::min<std::int64_t>(n - 9, 64);
  limits.max_new = std::min<std::int64_t>(std::max<std::int64_t>(max_tokens, 1), limits.room);
  const std::int64_t reserve = std::min({limits.max_new, n / 4, std::int64_t{256}}) + 8;
  limits.prompt_limit = std::max<std::int64_t>(n - reserve, 0);
  return limits;
}

GenerateOutcome generate_reply(const ReplyEngine& engine, const GenerateRequest& request,
                               EventSink& sink, const std::atomic<bool>& cancel) {
  if (engine.model == nullptr || engine.context == nullptr) {
    return std::unexpected(EngineStatus::no_model());
  }
  llama_context* ctx = engine.context;
  const llama_vocab* vocab = llama_model_get_vocab(engine.model);
  const Clock::time_point start = Clock::now();
  const auto crashed = [](std::string text) {
    return std::unexpected(EngineStatus::crashed(false, std::move(text)));
  };
  const auto cancelled = [](std::uint32_t tokens) {
    FinishedReply reply;
    reply.stop_kind = kStopCancel;
    reply.tokens = tokens;
    return GenerateOutcome(reply);
  };

  // Limits.
  const std::int64_t n = std::min<std::int64_t>(llama_n_ctx(ctx), engine.n_ctx);
  if (n <= 9) return crashed(kContextTooSmall);
  const ReplyLimits limits = reply_limits(n, request.max_tokens);

  // Prompt, dropping the oldest messages until it fits.
  std::vector<ChatMessage> messages = request.messages;
  // Works on a copy so the request's messages stay as sent.
  apply_system_message_rule(llama_model_n_params(engine.model), messages);
  const ChatModelFacts facts = read_chat_model_facts(engine.model);
  const std::size_t last_start = messages.empty() ? 0 : messages.size() - 1;
  std::size_t first = 0;
  std::vector<llama_token> tokens;
  // Tries messages[first..] for first = 0, 1, … up to the last message, re-rendering and
  // re-tokenising each time. If the last message alone still exceeds prompt_limit, the reply fails
  // with kMessageTooLong.
  while (true) {
    auto built = build_prompt_tokens(facts, messages, first);
    if (!built) return crashed(built.error());
    if (static_cast<std::int64_t>(built->size()) <= limits.prompt_limit) {
      tokens = std::move(*built);
      break;
    }
    if (first == last_start) return crashed(kMessageTooLong);
    ++first;
  }
  // True only when no message was dropped.
  const bool whole_history = first == 0;
  if (tokens.empty()) return crashed(kEmptyPrompt);
  const auto n_prompt = static_cast<std::int64_t>(tokens.size());
  // Generation stops 8 tokens short of the window: n 4096 with 3832 prompt tokens leaves 256,
  // below max_new 512.
  const std::int64_t max_gen =
      std::min(std::max<std::int64_t>(n - (n_prompt + 8), 0), limits.max_new);

  // Fresh context; a saved prefix may fill its beginning again.
  llama_memory_clear(llama_get_memory(ctx), true);
  const bool prefix_reuse = engine.prefix_cache != nullptr && prefix_reuse_enabled();
  PrefixLookup restored;
  if (prefix_reuse) {
    restored = prefix_lookup(ctx, engine.model, *engine.prefix_cache, tokens, messages);
  }
  auto n_past = static_cast<std::int64_t>(restored.n_past);

  // Prefill in chunks, stopping at every checkpoint so its state can be saved.
  TokenBatch batch(kPrefillChunk);
  const Clock::time_point prefill_start = Clock::now();
  while (n_past < n_prompt) {
    // Chunks hold up to kPrefillChunk tokens and end early at the first checkpoint strictly inside
    // them. For 1200 prompt tokens and a checkpoint at 700, the chunks are 0..512, 512..700
    // (saved) and 700..1200.
    std::int64_t chunk_end = std::min(n_past + kPrefillChunk, n_prompt);
    for (std::size_t p : restored.checkpoints) {
      const auto checkpoint = static_cast<std::int64_t>(p);
      if (checkpoint > n_past && checkpoint < chunk_end) {
        chunk_end = checkpoint;
        break;
      }
    }
    batch.clear();
    for (std::int64_t i = n_past; i < chunk_end; ++i) {
      auto added = batch.add(tokens[static_cast<std::size_t>(i)], static_cast<llama_pos>(i), 0,
                             i == n_prompt - 1);
      if (!added) return crashed("batch: " + added.error());
    }
    // Checked before each chunk's decode; chunks already decoded stay in the context.
    if (cancel.load()) return cancelled(0);
    if (const std::int32_t rc = llama_decode(ctx, batch.get()); rc != 0) {
      return std::unexpected(decode_failure("decode (prompt): ", rc));
    }
    const auto chunk_end_index = static_cast<std::size_t>(chunk_end);
    // binary_search needs the checkpoints in ascending order; a checkpoint that falls exactly on a
    // chunk end, such as 512, is saved here too.
    if (prefix_reuse && std::binary_search(restored.checkpoints.begin(),
                                           restored.checkpoints.end(), chunk_end_index)) {
      save_checkpoint(ctx, *engine.prefix_cache, tokens, chunk_end_index);
    }
    n_past = chunk_end;
  }
  const std::uint64_t prefill_ms = elapsed_ms(prefill_start);

  const SamplerPtr sampler = make_sampler(request.greedy);
  const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
  std::vector<llama_token_data> candidates;
  candidates.reserve(kTopK);
  StopMatcher matcher(collect_stop_strings(engine.model));
  const std::string& architecture = facts.architecture;
  const bool thinking_family = is_thinking_family(architecture);
  const bool render_special = is_gemma4(architecture);
  if (cancel.load()) return cancelled(0);

  std::uint32_t generated = 0;
  std::int64_t thinking_tokens = 0;
  std::optional<Clock::time_point> first_think;
  bool note_injected = false;
  std::string reply_text;
  std::string utf8_pending;
  std::optional<std::uint64_t> first_text_ms;
  std::uint8_t stop_kind = kStopEnd;

  const auto emit = [&](const std::string& text) {
    if (text.empty()) return;
    if (!first_text_ms) first_text_ms = elapsed_ms(start);
    sink.push(ReplyText{request.chat_id, request.message_id, text});
  };

  while (true) {
    // Only the thinking families count thinking tokens; for others the reply is not scanned.
    const bool think_flag = thinking_family && thinking_open(architecture, reply_text);

    // Fires at most once per reply, and only while a block is open. The triggers are 1500 thinking
    // tokens, 60 s since the first opening marker, or fewer than 256 tokens of max_gen left.
    if (think_flag && !note_injected &&
        (thinking_tokens > kMaxThinkingTokens ||
         (first_think && Clock::now() - *first_think >= kMaxThinkingTime) ||
         generated + kAnswerReserveTokens >= max_gen)) {
      const std::string note = budget_note(architecture);
      auto note_tokens = tokenize_prompt_text(vocab, note);
      if (!note_tokens) return crashed(note_tokens.error());
      // The note is decoded token by token at consecutive positions so the model continues after
      // it; feeding stops one slot before the window's end.
      for (llama_token token : *note_tokens) {
        if (cancel.load()) return cancelled(generated);
        if (n_past >= n - 1) break;
        batch.clear();
        auto added = batch.add(token, static_cast<llama_pos>(n_past), 0, true);
        if (!added) return crashed(added.error());
        if (const std::int32_t rc = llama_decode(ctx, batch.get()); rc != 0) {
          return crashed(describe_decode_failure(rc));
        }
        ++n_past;
      }
      // Pushed straight to the sink rather than through emit, so it skips the stop matcher and
      // does not set first_text_ms; adding it to reply_text closes the block for thinking_open.
      sink.push(ReplyText{request.chat_id, request.message_id, note});
      reply_text += note;
      note_injected = true;
    }

    // Checked before sampling, so the last window position is never written; this ends the reply
    // with kStopLength.
    if (generated >= max_gen || n_past >= n - 1) {
      stop_kind = kStopLength;
      break;
    }
    const llama_token token =
        sample_token(sampler.get(), ctx, n_vocab, request.greedy ? 1 : kTopK, candidates);
    // An end-of-generation token ends the reply without being shown or decoded.
    if (llama_vocab_is_eog(vocab, token)) {
      stop_kind = kStopEnd;
      break;
    }

    // Pieces collect in utf8_pending; only what take_complete_utf8 returns goes on, and any rest
    // is flushed after the loop.
    utf8_pending += token_piece(vocab, token, render_special);
    const std::string text = take_complete_utf8(utf8_pending);
    if (!text.empty()) {
      const std::string emitted = stop_matcher_push(matcher, text);
      reply_text += emitted;
      // The first opening marker seen starts the clock for the time budget.
      if (thinking_family && !first_think &&
          (reply_text.find("<think>") != std::string::npos ||
           reply_text.find("<|channel>thought") != std::string::npos)) {
        first_think = Clock::now();
      }
      emit(emitted);
    }
    // A token counts even when it produced no visible text.
    ++generated;
    if (matcher.stopped) {
      stop_kind = kStopEnd;
      break;
    }
    if (cancel.load()) return cancelled(generated);

    batch.clear();
    // The sampled token is decoded at n_past so the next sample sees its logits; think_flag from
    // the top of this turn decides whether it counts toward the budget.
    auto added = batch.add(token, static_cast<llama_pos>(n_past), 0, true);
    if (!added) return crashed("batch: " + added.error());
    if (const std::int32_t rc = llama_decode(ctx, batch.get()); rc != 0) {
      return std::unexpected(decode_failure("decode: ", rc));
    }
    if (think_flag) ++thinking_tokens;
    ++n_past;
    if (cancel.load()) return cancelled(generated);
  }

  // Bytes of a character that never completed are shown as U+FFFD; text the stop matcher
  // still holds back is dropped.
  if (!utf8_pending.empty()) {
    const std::string emitted = stop_matcher_push(matcher, utf8_lossy(utf8_pending));
    utf8_pending.clear();
    reply_text += emitted;
    emit(emitted);
  }

  // Spans from the first shown text to now, at least 1 ms, or 1.0 when no text appeared. For
  // example, 200 tokens with first text at 500 ms and the end at 10,500 ms give 10,000 ms and 20
  // tokens per second.
  double decode_ms = 1.0;
  if (first_text_ms) {
    const std::uint64_t now_ms = elapsed_ms(start);
    const std::uint64_t span = now_ms > *first_text_ms ? now_ms - *first_text_ms : 0;
    decode_ms = static_cast<double>(std::max<std::uint64_t>(1, span));
  }
  if (generated > 0) {
    record_reply_speed(engine, prefill_ms, generated / (decode_ms / 1000.0), first_text_ms);
  }
  maybe_spawn_run_report(engine, generated, decode_ms, first_text_ms);

  // The receipt and report above are still written before a reply with no tokens or no shown text
  // fails with kNoReplyText.
  if (generated == 0 || !first_text_ms) return crashed(kNoReplyText);
  FinishedReply reply;
  reply.stop_kind = stop_kind;
  reply.whole_history = whole_history;
  reply.context_percent =
      static_cast<std::uint8_t>(std::min<std::int64_t>(100, std::max<std::int64_t>(n_past, 0) * 100 / n));
  reply.tokens = generated;
  reply.first_text_ms = first_text_ms;
  // Tokens restored from the prefix cache rather than prefilled.
  reply.restored_tokens = static_cast<std::uint32_t>(restored.n_past);
  reply.prefill_ms = prefill_ms;
  return reply;
}

// Builds a non-owning view: model, context and the prefix cache pointer all refer into `engine`,
// which must outlive every reply that uses the view.
ReplyEngine reply_engine(LoadedEngine& engine) {
  ReplyEngine view;
  view.model = engine.model;
  view.context = engine.context;
  view.n_ctx = engine.n_ctx;
  view.prefix_cache = &engine.prefix_cache;
  view.plan = engine.plan;
  view.load_id = engine.load_id;
  view.model_file_name = engine.model_file_name;
  view.expected_sha256 = engine.expected_sha256;
  view.offloaded_layers = engine.offloaded_layers;
  view.gpu_chosen = engine.gpu_chosen;
  return view;
}

}  // namespace ostrand

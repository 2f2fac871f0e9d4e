// Replies of scripted models: one-hot embeddings and a successor map make every greedy reply
// exact, so texts, stop kinds and token counts can be asserted byte for byte.
#include "engine/llama/generate.h"
#include "text_util.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <llama.h>

#include "data_dir.h"
#include "engine/llama/chat_prompt.h"
#include "engine/llama/speed_receipts.h"
#include "strict_json.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "support/vocab_only_model.h"

namespace ostrand {
namespace {

using test::Vocab;

// Deleter so a llama_context is released with llama_free when its ContextPtr goes away.
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;

// Outcome of one generate_reply call, together with the text of each event it pushed.
struct Reply {
  GenerateOutcome outcome;
  std::vector<std::string> texts;  // ReplyText events in order
};

// Concatenates streamed pieces, for checks that do not care where the texts were split.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t;
  return out;
}

// Rewrites a scripted qwen2 fixture as a qwen3 model (a thinking model): the same weights
// under qwen3 keys, without the (zero) attention biases and with unit query/key norms.
std::expected<void, std::string> convert_to_qwen3(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  // With no_alloc false, gguf_init_from_file also loads tensor data into a ggml context stored in
  // data. The output file points at those tensors, so this context must outlive the write.
  ggml_context* data = nullptr;
  gguf_init_params params{};
  params.no_alloc = false;
  params.ctx = &data;
  std::unique_ptr<gguf_context, decltype(&gguf_free)> in(gguf_init_from_file(from.c_str(), params),
                                                         gguf_free);
  if (!in) return std::unexpected("cannot read " + from.string());
  std::unique_ptr<ggml_context, decltype(&ggml_free)> data_owner(data, ggml_free);
  std::unique_ptr<gguf_context, decltype(&gguf_free)> out(gguf_init_empty(), gguf_free);
  // Copies every key of the input; the qwen2 keys are then re-added under qwen3 names and their
  // old copies removed.
  gguf_set_kv(out.get(), in.get());
  std::uint32_t n_layer = 0, n_embd = 0, n_head = 0;
  for (std::int64_t i = 0; i < gguf_get_n_kv(in.get()); ++i) {
    const std::string key = gguf_get_key(in.get(), i);
    if (!key.starts_with("qwen2.")) continue;
    // Drops the six-character "qwen2." prefix, so "qwen2.block_count" becomes "qwen3.block_count".
    const std::string renamed = "qwen3." + key.substr(6);
    switch (gguf_get_kv_type(in.get(), i)) {
      case GGUF_TYPE_UINT32: {
        const std::uint32_t v = gguf_get_val_u32(in.get(), i);
        gguf_set_val_u32(out.get(), renamed.c_str(), v);
        // The three shape values are kept for building the norm tensors below.
        if (key == "qwen2.block_count") n_layer = v;
        if (key == "qwen2.embedding_length") n_embd = v;
        if (key == "qwen2.attention.head_count") n_head = v;
        break;
      }
      case GGUF_TYPE_FLOAT32:
        gguf_set_val_f32(out.get(), renamed.c_str(), gguf_get_val_f32(in.get(), i));
        break;
      // Only uint32 and float32 qwen2 keys are carried over; any other type aborts the conversion.
      default:
        return std::unexpected("unexpected key type for " + key);
    }
    gguf_remove_key(out.get(), key.c_str());
  }
  // Overwrites the copied architecture so the loader reads the qwen3 keys.
  gguf_set_val_str(out.get(), "general.architecture", "qwen3");
  for (std::int64_t i = 0; i < gguf_get_n_tensors(in.get()); ++i) {
    const std::string name = gguf_get_tensor_name(in.get(), i);
    // Bias tensors are left out; every other tensor is shared with the input's data context, not
    // copied.
    if (name.ends_with(".bias")) continue;
    gguf_add_tensor(out.get(), ggml_get_tensor(data, name.c_str()));
  }
  // Without these counts no layer loop or head size could be derived, and n_head 0 would divide by
  // zero below.
  if (n_layer == 0 || n_head == 0) return std::unexpected("missing shape keys");
  // Per-head size: for example, 64 / 4 = 16 when n_embd is 64 and n_head is 4.
  const std::int64_t head_dim = n_embd / n_head;
  ggml_init_params norm_params{};
  // Room for two 1-D float tensors per layer, each with its header overhead and head_dim values,
  // plus 1024 bytes of slack.
  norm_params.mem_size = 2 * n_layer * (ggml_tensor_overhead() + head_dim * sizeof(float)) + 1024;
  std::unique_ptr<ggml_context, decltype(&ggml_free)> norms(ggml_init(norm_params), ggml_free);
  for (std::uint32_t layer = 0; layer < n_layer; ++layer) {
    // Adds one query-norm and one key-norm weight per layer, named like
    // "blk.0.attn_q_norm.weight".
    for (const char* which : {"attn_q_norm", "attn_k_norm"}) {
      ggml_tensor* t = ggml_new_tensor_1d(norms.get(), GGML_TYPE_F32, head_dim);
      ggml_set_name(t, ("blk." + std::to_string(layer) + "." + which + ".weight").c_str());
      // Weights of 1 make the added norms scale nothing beyond the normalization itself.
      std::fill_n(static_cast<float*>(t->data), head_dim, 1.0f);
      gguf_add_tensor(out.get(), t);
    }
  }
  // Passing false writes the tensor data as well as the metadata.
  if (!gguf_write_to_file(out.get(), to.c_str(), false)) {
    return std::unexpected("cannot write " + to.string());
  }
  return {};
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves any current value before changing it; a null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it had none.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each test loads a scripted or random model on the CPU, wires it into a fresh ReplyEngine and
// calls generate_reply through run.
class GenerateReply : public testing::Test {
 protected:
  // Token id of a piece in the Qwen 2 vocabulary; a missing piece fails the test and yields 0.
  static llama_token id(std::string_view piece) {
    auto token = test::vocab_token_id(Vocab::Qwen2, piece);
    EXPECT_TRUE(token.has_value()) << piece;
    return token.value_or(0);
  }
  static llama_token newline() { return id("\xC4\x8A"); }  // "Ċ", byte-level "\n"
  static llama_token im_end() { return id("<|im_end|>"); }

  // A Qwen 2 model with the ChatML template of its vocabulary: every prompt ends in "\n",
  // so the reply starts at the successor of the newline token.
  void load(const std::map<std::int32_t, std::int32_t>& successors, bool qwen3 = false) {
    // Each mapped token's next token is certain. Any token without an entry goes to "<|im_end|>",
    // which ends the reply.
    test::ScriptedModelSpec spec;
    spec.vocab = Vocab::Qwen2;
    spec.successors = successors;
    spec.fallback = im_end();
    spec.chat_template = test::ChatTemplate::from_vocab();
    spec.context_length = 512;
    auto file = test::write_scripted_model(dir_ / "model.gguf", spec);
    ASSERT_TRUE(file) << file.error();
    std::filesystem::path path = file->path;
    // The converted file is written next to the scripted one and loaded instead.
    if (qwen3) {
      path = dir_ / "qwen3.gguf";
      auto converted = convert_to_qwen3(file->path, path);
      ASSERT_TRUE(converted) << converted.error();
    }
    load_file(path);
  }

  // Loads a model file on the CPU with a 512-token context.
  void load_file(const std::filesystem::path& path) {
    test::init_quiet_llama_backend();
    // A device list holding only its null terminator, so no GPU device is used.
    static ggml_backend_dev_t no_devices[] = {nullptr};
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.devices = no_devices;
    model_.reset(llama_model_load_from_file(path.c_str(), mp));
    ASSERT_TRUE(model_);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    context_.reset(llama_init_from_model(model_.get(), cp));
    ASSERT_TRUE(context_);
    // A fresh engine keeps no state from a previous load. The tests then change fields such as
    // n_ctx, plan or prefix_cache.
    engine_ = ReplyEngine();
    engine_.model = model_.get();
    engine_.context = context_.get();
    // Matches the context size; tests lower it to exercise the prompt limits.
    engine_.n_ctx = 512;
  }

  Reply run(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens = 96,
            bool greedy = true) {
    GenerateRequest request{"chat-1", "msg-1", messages, max_tokens, greedy};
    // A new sink per call, so the gathered texts belong to this reply only. Every event must be a
    // ReplyText carrying the request's chat and message ids.
    EventSink sink;
    Reply reply{generate_reply(engine_, request, sink, cancel_), {}};
    for (const EngineEvent& event : snapshot_events(sink)) {
      const auto* text = std::get_if<ReplyText>(&event);
      EXPECT_NE(text, nullptr);
      if (text == nullptr) continue;
      EXPECT_EQ(text->chat_id, "chat-1");
      EXPECT_EQ(text->message_id, "msg-1");
      reply.texts.push_back(text->text);
    }
    return reply;
  }

  // Generation failures surface as crashed statuses with the false flag and the given reason.
  static void expect_crash(const Reply& reply, const std::string& text) {
    ASSERT_FALSE(reply.outcome.has_value());
    EXPECT_EQ(reply.outcome.error(), EngineStatus::crashed(false, text));
  }

  test::TempDir dir_;
  test::ModelPtr model_;
  ContextPtr context_;
  ReplyEngine engine_;
  // Shared with generate_reply; setting it before run makes the reply stop at once.
  std::atomic<bool> cancel_{false};
};

// The rows fit room = n - 72 with a floor of 1, and max_new = max_tokens clamped to 1..room. They
// also fit prompt_limit = n minus max_new (capped at 256) minus 8, with a floor of 1. For example,
// n 4096 with 100 000 tokens gives max_new 4024 and a limit of 4096 - 264 = 3832.
TEST(ReplyLimits, FollowTheContextSize) {
  struct Case {
    std::int64_t n;
    std::uint32_t max_tokens;
    ReplyLimits expected;
  };
  const Case cases[] = {
      {4096, 96, {4024, 96, 3992}},
      {4096, 0, {4024, 1, 4087}},
      {4096, 100'000, {4024, 4024, 3832}},
      {20, 96, {1, 1, 11}},
      {10, 96, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const ReplyLimits got = reply_limits(c.n, c.max_tokens);
    EXPECT_EQ(got.room, c.expected.room) << c.n << "/" << c.max_tokens;
    EXPECT_EQ(got.max_new, c.expected.max_new) << c.n << "/" << c.max_tokens;
    EXPECT_EQ(got.prompt_limit, c.expected.prompt_limit) << c.n << "/" << c.max_tokens;
  }
}

// take_complete_utf8 returns the part that can be shown and leaves an incomplete final character
// in pending for the next piece. Bytes that cannot start or continue a character become U+FFFD (EF
// BF BD), one per bad part.
TEST(Utf8CarryOver, KeepsIncompleteTailsAndReplacesInvalidBytes) {
  struct Case {
    std::string pending, ready, kept;
  };
  const Case cases[] = {
      {"abc", "abc", ""},
      {"ab\xC3", "ab", "\xC3"},
      {"\xE2\x82", "", "\xE2\x82"},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", ""},
      {"\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // overlong start: two bad parts
  };
  for (const Case& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(take_complete_utf8(pending), c.ready);
    EXPECT_EQ(pending, c.kept);
  }
  // utf8_lossy keeps no tail: the three bytes of a cut-off four-byte character become one
  // replacement.
  EXPECT_EQ(utf8_lossy("x\xF0\x9F\x98"), "x\xEF\xBF\xBD");
}

TEST_F(GenerateReply, FollowsTheScriptToTheEndToken) {
  // The script runs newline, "Hello", " world", "<|im_end|>", so two tokens are streamed and the
  // end token stops the reply.
  const llama_token hello = id("Hello"), world = id("\xC4\xA0world");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}, {hello, world}, {world, im_end()}}));
  for (bool greedy : {true, false}) {  // the sampled chain keeps only so clear a winner
    const Reply reply = run({{"user", "Hi"}}, 96, greedy);
    ASSERT_TRUE(reply.outcome.has_value()) << display_text(reply.outcome.error());
    EXPECT_EQ(reply.texts, (std::vector<std::string>{"Hello", " world"}));
    EXPECT_EQ(reply.outcome->stop_kind, kStopEnd);
    EXPECT_EQ(reply.outcome->tokens, 2u);
    EXPECT_TRUE(reply.outcome->whole_history);
    EXPECT_TRUE(reply.outcome->first_text_ms.has_value());

    // The system-message rule added "/no_think": the prompt is that of two messages.
    auto prompt = build_prompt_tokens(read_chat_model_facts(model_.get()),
                                      {{"system", "/no_think"}, {"user", "Hi"}}, 0);
    ASSERT_TRUE(prompt.has_value());
    // Two reply tokens after the prompt, as a whole percentage of the 512-token context, rounded
    // down by integer division.
    EXPECT_EQ(reply.outcome->context_percent, (prompt->size() + 2) * 100 / 512);
  }
}

// " world" leads back to "Hello", so only the limit can stop this loop: 3 tokens give "Hello
// worldHello".
TEST_F(GenerateReply, StopsAtTheTokenLimit) {
  const llama_token hello = id("Hello"), world = id("\xC4\xA0world");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}, {hello, world}, {world, hello}}));
  const Reply three = run({{"user", "Hi"}}, 3);
  ASSERT_TRUE(three.outcome.has_value());
  EXPECT_EQ(joined(three.texts), "Hello worldHello");
  EXPECT_EQ(three.outcome->stop_kind, kStopLength);
  EXPECT_EQ(three.outcome->tokens, 3u);

  const Reply zero = run({{"user", "Hi"}}, 0);  // counts as 1
  ASSERT_TRUE(zero.outcome.has_value());
  EXPECT_EQ(zero.texts, (std::vector<std::string>{"Hello"}));
  EXPECT_EQ(zero.outcome->stop_kind, kStopLength);
  EXPECT_EQ(zero.outcome->tokens, 1u);
}

// The reply text "Hi</s>" arrives in five tokens. The four pieces of "</s>" are held back until
// they complete the stop string, and then the reply ends with the end stop kind. " tail" is never
// produced, and all five tokens are counted.
TEST_F(GenerateReply, StopStringSplitAcrossTokensEndsTheReplyUnseen) {
  const llama_token hi = id("Hi"), lt = id("<"), slash = id("/"), s = id("s"), gt = id(">"),
                    tail = id("\xC4\xA0tail");
  ASSERT_NO_FATAL_FAILURE(load(
      {{newline(), hi}, {hi, lt}, {lt, slash}, {slash, s}, {s, gt}, {gt, tail}, {tail, tail}}));
  const Reply reply = run({{"user", "Q"}});
  ASSERT_TRUE(reply.outcome.has_value());
  EXPECT_EQ(reply.texts, (std::vector<std::string>{"Hi"}));
  EXPECT_EQ(reply.outcome->stop_kind, kStopEnd);
  EXPECT_EQ(reply.outcome->tokens, 5u);  // "Hi" "<" "/" "s" ">"
}

// 0xC3 alone is an incomplete character, so it waits for 0xA9 and both are pushed as "é". 0xFF can
// never be valid and is pushed as U+FFFD.
TEST_F(GenerateReply, MultiByteCharacterSplitAcrossTokensIsPushedWhole) {
  // Byte-level tokens: "Ã" is the byte 0xC3, "©" 0xA9, "ÿ" 0xFF.
  const llama_token hello = id("Hello"), c3 = id("\xC3\x83"), a9 = id("\xC2\xA9"),
                    ff = id("\xC3\xBF");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}, {hello, c3}, {c3, a9}, {a9, ff}}));
  const Reply reply = run({{"user", "Hi"}});
  ASSERT_TRUE(reply.outcome.has_value());
  EXPECT_EQ(reply.texts, (std::vector<std::string>{"Hello", "\xC3\xA9", "\xEF\xBF\xBD"}));
  EXPECT_EQ(reply.outcome->tokens, 4u);
}

// With no successor after 0xC3 the reply ends, and the held byte is flushed as a replacement.
TEST_F(GenerateReply, IncompleteCharacterAtTheEndBecomesAReplacement) {
  const llama_token hello = id("Hello"), c3 = id("\xC3\x83");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}, {hello, c3}}));
  const Reply reply = run({{"user", "Hi"}});
  ASSERT_TRUE(reply.outcome.has_value());
  EXPECT_EQ(reply.texts, (std::vector<std::string>{"Hello", "\xEF\xBF\xBD"}));
}

// The 120 repetitions of " word" exceed the 88-token prompt limit, so the oldest messages are
// dropped until the rest fits. When the newest message itself is too long, the call fails instead.
// A 9-token context fails with kContextTooSmall even for "Hi".
TEST_F(GenerateReply, DropsOldestMessagesUntilThePromptFits) {
  const llama_token hello = id("Hello");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}}));
  engine_.n_ctx = 100;  // room 28; with max_tokens 4 the prompt limit is 88 tokens
  std::string long_text;
  for (int i = 0; i < 120; ++i) long_text += " word";

  const Reply dropped = run({{"user", long_text}, {"assistant", "ok"}, {"user", "Hi"}}, 4);
  ASSERT_TRUE(dropped.outcome.has_value()) << display_text(dropped.outcome.error());
  EXPECT_FALSE(dropped.outcome->whole_history);
  EXPECT_EQ(dropped.texts, (std::vector<std::string>{"Hello"}));

  // Here the long message is the last one, which cannot be dropped.
  expect_crash(run({{"user", "Hi"}, {"user", long_text}}, 4), kMessageTooLong);
  EXPECT_EQ(std::string(kMessageTooLong),
            "This message is too long for the model\xE2\x80\x99s context window.");

  engine_.n_ctx = 9;
  expect_crash(run({{"user", "Hi"}}), kContextTooSmall);
}

// The first reply token is the end token, so no text is produced and the call fails.
TEST_F(GenerateReply, ReplyWithoutTextFails) {
  ASSERT_NO_FATAL_FAILURE(load({{newline(), im_end()}}));
  const Reply reply = run({{"user", "Hi"}});
  expect_crash(reply, kNoReplyText);
  EXPECT_TRUE(reply.texts.empty());
}

// The flag is already set before any token is generated: the reply stops as cancelled, with no
// text and 0 tokens.
TEST_F(GenerateReply, CancelBeforeTheCallStopsWithoutTokens) {
  const llama_token hello = id("Hello");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}}));
  cancel_ = true;
  const Reply reply = run({{"user", "Hi"}});
  ASSERT_TRUE(reply.outcome.has_value());
  EXPECT_EQ(reply.outcome->stop_kind, kStopCancel);
  EXPECT_EQ(reply.outcome->tokens, 0u);
  EXPECT_TRUE(reply.texts.empty());
}

TEST_F(GenerateReply, ThinkingBudgetNoteIsInjectedOnce) {
  // The qwen3 prompt ends with the no-think suffix "</think>\n\n", and so does the budget note:
  // after either, the script opens a thinking block and keeps planning.
  auto vocab_model = test::load_vocab_only_model("qwen2");
  ASSERT_TRUE(vocab_model);
  ChatModelFacts facts = read_chat_model_facts(vocab_model.get());
  facts.architecture = "qwen3";
  // The last prompt token is where the reply starts; the script maps it and the note's last token
  // alike to "<".
  auto prompt = build_prompt_tokens(facts, {{"system", "/no_think"}, {"user", "Hi"}}, 0);
  ASSERT_TRUE(prompt.has_value());
  // The note as injected: its text followed by the closing of the thinking block.
  const std::string note = std::string(kBudgetNoteText) + "</think>\n\n";
  auto note_tokens = tokenize_prompt_text(llama_model_get_vocab(vocab_model.get()), note);
  ASSERT_TRUE(note_tokens.has_value());

  const llama_token lt = id("<"), think = id("think"), gt = id(">"), plan = id("\xC4\xA0plan");
  ASSERT_NO_FATAL_FAILURE(load({{prompt->back(), lt}, {note_tokens->back(), lt}, {lt, think},
                                {think, gt}, {gt, plan}, {plan, plan}},
                               /*qwen3=*/true));
  ASSERT_EQ(model_meta_text(model_.get(), "general.architecture"), "qwen3");

  // With 8 tokens allowed the note is due as soon as the block opens (256 before the limit).
  const Reply reply = run({{"user", "Hi"}}, 8);
  ASSERT_TRUE(reply.outcome.has_value()) << display_text(reply.outcome.error());
  // The eight counted tokens are "<" "think" ">" twice and " plan" twice. "<" is pushed joined
  // with "think", and the note is pushed as one text between the two opened blocks.
  EXPECT_EQ(reply.texts,
            (std::vector<std::string>{"<think", ">", note, "<think", ">", " plan", " plan"}));
  EXPECT_EQ(reply.outcome->stop_kind, kStopLength);
  EXPECT_EQ(reply.outcome->tokens, 8u);  // the note's tokens are not counted
}

TEST_F(GenerateReply, ReusedPrefixIsNotDecodedAgainAndKeepsTheReply) {
  // Random weights: the reply depends on every prompt position, so a wrong restore shows.
  test::RandomModelSpec spec = test::tiny_random_spec();
  spec.vocab = Vocab::Qwen2;
  spec.chat_template = test::ChatTemplate::from_vocab();
  auto file = test::write_random_model(dir_ / "random.gguf", spec);
  ASSERT_TRUE(file) << file.error();
  ASSERT_NO_FATAL_FAILURE(load_file(file->path));
  // The engine stores and looks up saved prompt states in this cache.
  PrefixCache cache;
  engine_.prefix_cache = &cache;

  const std::string system =
      "You are a careful assistant. Answer briefly, in plain words, and say so when you do "
      "not know something for certain.";
  const std::vector<ChatMessage> first = {{"system", system}, {"user", "Hi"}};
  std::vector<ChatMessage> second = first;
  second.push_back({"assistant", "Hello"});
  second.push_back({"user", "Tell me more."});
  // The second prompt begins with the rendering of the first reply's two messages.
  std::vector<ChatMessage> ruled = second;
  // The rule is applied here as for a real request, so the expected shared tokens match the
  // rendered prompt.
  apply_system_message_rule(llama_model_n_params(model_.get()), ruled);
  const auto shared = checkpoint_prompt_tokens(model_.get(), ruled, 2);
  ASSERT_TRUE(shared.has_value());
  // The test needs a shared prefix of at least kPrefixMinTokens tokens.
  ASSERT_GE(shared->size(), kPrefixMinTokens);

  Reply reused = [&] {
    // The value "1" switches prefix reuse on. With "1 " below, trailing space included, nothing is
    // restored.
    ScopedEnv on("QZ_BRASK_SPEED_PROFILE", "1");
    const Reply one = run(first, 6);
    EXPECT_TRUE(one.outcome.has_value());
    EXPECT_EQ(one.outcome.value_or(FinishedReply{}).restored_tokens, 0u);
    EXPECT_EQ(cache.size(), 2u);  // the system message alone and both messages
    return run(second, 6);
  }();
  ASSERT_TRUE(reused.outcome.has_value()) << display_text(reused.outcome.error());
  // The second call restores exactly the two-message prefix instead of decoding it.
  EXPECT_EQ(reused.outcome->restored_tokens, shared->size());

  const Reply full = [&] {
    ScopedEnv off("QZ_BRASK_SPEED_PROFILE", "1 ");
    return run(second, 6);
  }();
  ASSERT_TRUE(full.outcome.has_value());
  EXPECT_EQ(full.outcome->restored_tokens, 0u);
  EXPECT_FALSE(full.texts.empty());
  // Restored and fully decoded prompts give the same reply, token count included.
  EXPECT_EQ(reused.texts, full.texts);
  EXPECT_EQ(reused.outcome->tokens, full.outcome->tokens);

  // A saved state that no longer restores whole leads to a full prefill.
  for (PrefixCacheEntry& entry : cache) entry.state.resize(entry.state.size() / 2);
  const Reply damaged = [&] {
    ScopedEnv on("QZ_BRASK_SPEED_PROFILE", "1");
    return run(second, 6);
  }();
  ASSERT_TRUE(damaged.outcome.has_value());
  EXPECT_EQ(damaged.outcome->restored_tokens, 0u);
  // The failed restore falls back to a full prefill, so the reply matches the full run.
  EXPECT_EQ(damaged.texts, full.texts);
}

TEST_F(GenerateReply, RecordsASpeedReceiptForTheLoad) {
  static test::TempDir* shared = new test::TempDir();  // the data directory is process-wide
  // The registered directory is where the speed receipts file is written.
  register_data_dir(shared->path() / "data");
  const std::filesystem::path data_dir = *registered_data_dir();
  // The directory is created up front and its mode set to 0700 before the receipt is recorded.
  std::filesystem::create_directories(data_dir);
  ::chmod(data_dir.c_str(), 0700);

  const llama_token hello = id("Hello");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}}));
  engine_.plan = default_load_plan(false);
  // The load id serves as the receipt's sha256 and, joined with the load plan hash, as its key.
  engine_.load_id = "receipt-test";
  const Reply reply = run({{"user", "Hi"}});
  ASSERT_TRUE(reply.outcome.has_value());

  auto doc = parse_strict_json(test::read_file(data_dir / kSpeedReceiptsFile));
  ASSERT_TRUE(doc.has_value());
  const auto key = "receipt-test|" + load_plan_hash(default_load_plan(false));
  ASSERT_TRUE(doc->contains(key)) << doc->dump();
  const auto& receipt = (*doc)[key];
  EXPECT_EQ(receipt["sha256"], "receipt-test");
  EXPECT_EQ(receipt["prefillMs"], reply.outcome->prefill_ms);
  // Cold start is the time to first text, stored in seconds.
  EXPECT_EQ(receipt["coldStartS"], *reply.outcome->first_text_ms / 1000.0);
  EXPECT_GT(receipt["decodeTokS"].get<double>(), 0.0);
}

TEST(GenerateReplyWithoutModel, ReportsNoModel) {
  EventSink sink;
  std::atomic<bool> cancel{false};
  // A default engine and a default request: with no model, the call returns the no-model status.
  const GenerateOutcome outcome = generate_reply({}, {}, sink, cancel);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), EngineStatus::no_model());
}

}  // namespace
}  // namespace ostrand

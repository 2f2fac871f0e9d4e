// Replies of scripted models: one-hot embeddings and a successor map make every greedy reply
// exact, so texts, stop kinds and token counts can be asserted byte for byte.
#include "engine/llama/generate.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "engine/llama/chat_prompt.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "support/vocab_only_model.h"

namespace ostrand {
namespace {

using test::Vocab;

struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;

struct Reply {
  GenerateOutcome outcome;
  std::vector<std::string> texts;  // ReplyText events in order
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t;
  return out;
}

class GenerateReply : public testing::Test {
 protected:
  static llama_token id(std::string_view piece) {
    auto token = test::vocab_token_id(Vocab::Qwen2, piece);
    EXPECT_TRUE(token.has_value()) << piece;
    return token.value_or(0);
  }
  static llama_token newline() { return id("\xC4\x8A"); }  // "Ċ", byte-level "\n"
  static llama_token im_end() { return id("<|im_end|>"); }

  // A Qwen 2 model with the ChatML template of its vocabulary: every prompt ends in "\n",
  // so the reply starts at the successor of the newline token.
  void load(const std::map<std::int32_t, std::int32_t>& successors) {
    test::ScriptedModelSpec spec;
    spec.vocab = Vocab::Qwen2;
    spec.successors = successors;
    spec.fallback = im_end();
    spec.chat_template = test::ChatTemplate::from_vocab();
    spec.context_length = 512;
    auto file = test::write_scripted_model(dir_ / "model.gguf", spec);
    ASSERT_TRUE(file) << file.error();
    test::init_quiet_llama_backend();
    static ggml_backend_dev_t no_devices[] = {nullptr};
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.devices = no_devices;
    model_.reset(llama_model_load_from_file(file->path.c_str(), mp));
    ASSERT_TRUE(model_);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    context_.reset(llama_init_from_model(model_.get(), cp));
    ASSERT_TRUE(context_);
    engine_ = {model_.get(), context_.get(), 512};
  }

  Reply run(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens = 96,
            bool greedy = true) {
    GenerateRequest request{"chat-1", "msg-1", messages, max_tokens, greedy};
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

  static void expect_crash(const Reply& reply, const std::string& text) {
    ASSERT_FALSE(reply.outcome.has_value());
    EXPECT_EQ(reply.outcome.error(), EngineStatus::crashed(false, text));
  }

  test::TempDir dir_;
  test::ModelPtr model_;
  ContextPtr context_;
  ReplyEngine engine_;
  std::atomic<bool> cancel_{false};
};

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
  EXPECT_EQ(utf8_lossy("x\xF0\x9F\x98"), "x\xEF\xBF\xBD");
}

TEST_F(GenerateReply, FollowsTheScriptToTheEndToken) {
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
    EXPECT_EQ(reply.outcome->context_percent, (prompt->size() + 2) * 100 / 512);
  }
}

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

TEST_F(GenerateReply, IncompleteCharacterAtTheEndBecomesAReplacement) {
  const llama_token hello = id("Hello"), c3 = id("\xC3\x83");
  ASSERT_NO_FATAL_FAILURE(load({{newline(), hello}, {hello, c3}}));
  const Reply reply = run({{"user", "Hi"}});
  ASSERT_TRUE(reply.outcome.has_value());
  EXPECT_EQ(reply.texts, (std::vector<std::string>{"Hello", "\xEF\xBF\xBD"}));
}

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

  expect_crash(run({{"user", "Hi"}, {"user", long_text}}, 4), kMessageTooLong);
  EXPECT_EQ(std::string(kMessageTooLong),
            "This message is too long for the model\xE2\x80\x99s context window.");

  engine_.n_ctx = 9;
  expect_crash(run({{"user", "Hi"}}), kContextTooSmall);
}

TEST_F(GenerateReply, ReplyWithoutTextFails) {
  ASSERT_NO_FATAL_FAILURE(load({{newline(), im_end()}}));
  const Reply reply = run({{"user", "Hi"}});
  expect_crash(reply, kNoReplyText);
  EXPECT_TRUE(reply.texts.empty());
}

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

TEST(GenerateReplyWithoutModel, ReportsNoModel) {
  EventSink sink;
  std::atomic<bool> cancel{false};
  const GenerateOutcome outcome = generate_reply({}, {}, sink, cancel);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), EngineStatus::no_model());
}

}  // namespace
}  // namespace ostrand

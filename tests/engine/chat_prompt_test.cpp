/*
 * Pins down the chat prompt rules one at a time, then end to end. The pure rules come first: the
 * /no_think line for small models, the system message that carries it, stripping of thinking from
 * earlier assistant turns, and the BOS token. A fixture then loads vocabulary-only qwen2 and
 * llama-spm models once per suite. It compares build_prompt_tokens and checkpoint_prompt_tokens
 * against hand-written prompt text tokenized with the same vocabulary, so each expectation holds
 * token for token. Each build_prompt_tokens failure is told apart by the prefix of its error text.
 */
#include "engine/llama/chat_prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/vocab_only_model.h"

namespace ostrand {
namespace {

using Messages = std::vector<ChatMessage>;
// Eight billion parameters, inside the small-model range; the rows below put the cutoff at
// 9'000'000'000 inclusive and give 0 no line.
constexpr std::uint64_t kSmall = 8'000'000'000ULL;

// The rows show the rule: "\n/no_think" is appended unless the last non-blank line, trimmed, is
// already "/think" or "/no_think". A last "/think" leaves the text untouched, and a last
// "/no_think" only loses trailing whitespace. Blank or empty text becomes "/no_think" alone, and a
// "/think" on an earlier line does not count.
TEST(ApplyNoThink, SmallModelsGetANoThinkLine) {
  struct Case {
    std::uint64_t params;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {kSmall, "Be brief.", "Be brief.\n/no_think"},
      {kSmall, "Be brief.\n/think\n\n", "Be brief.\n/think\n\n"},
      {kSmall, "Be brief.\r\n  /think \r\n", "Be brief.\r\n  /think \r\n"},
      {kSmall, "Be brief.\n  /no_think  \n", "Be brief.\n  /no_think"},
      {kSmall, "   ", "/no_think"},
      {kSmall, "", "/no_think"},
      {kSmall, "/think\nBe brief.", "/think\nBe brief.\n/no_think"},
      {1, "x", "x\n/no_think"},
      {9'000'000'000ULL, "x", "x\n/no_think"},
      {9'000'000'001ULL, "x", "x"},
      {70'000'000'000ULL, "", ""},
      {0, "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_no_think(c.params, c.text), c.expected) << c.params << " '" << c.text << "'";
  }
}

// Without a system message, a new one holding "/no_think" is put in front. Otherwise only the
// first system message is rewritten, even when it is not at index 0, and later ones keep their
// text. Large and unknown (0) sizes leave the list as it is.
TEST(SystemMessageRule, InsertsOrRewritesTheFirstSystemMessage) {
  Messages inserted = {{"user", "Hi"}};
  apply_system_message_rule(kSmall, inserted);
  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_EQ(inserted[0].role, "system");
  EXPECT_EQ(inserted[0].content, "/no_think");

  for (std::uint64_t params : {70'000'000'000ULL, 0ULL}) {
    Messages untouched = {{"user", "Hi"}};
    apply_system_message_rule(params, untouched);
    EXPECT_EQ(untouched.size(), 1u) << params;
  }

  Messages rewritten = {{"user", "Hi"}, {"system", "A"}, {"system", "B"}};
  apply_system_message_rule(kSmall, rewritten);
  EXPECT_EQ(rewritten[1].content, "A\n/no_think");
  EXPECT_EQ(rewritten[2].content, "B");
}

// Only assistant turns of the qwen3, qwen35 and qwen35moe architectures are cleaned. Everything up
// to the last "</think>" is dropped, along with the newlines after it but not the space, so
// "a</think>b</think>\n\n c" becomes " c". An unclosed "<think>" drops the rest of the text.
TEST(StripAssistantThinking, OnlyQwen3AssistantTurns) {
  struct Case {
    std::string arch, role, content, expected;
  };
  const Case cases[] = {
      {"qwen3", "assistant", "<think>plan</think>\n\nAnswer", "Answer"},
      {"qwen35moe", "assistant", "Answer<think>plan", "Answer"},
      {"qwen35", "assistant", "a</think>b</think>\n\n c", " c"},
      {"qwen3", "user", "<think>plan</think>\n\nAnswer", "<think>plan</think>\n\nAnswer"},
      {"qwen2", "assistant", "<think>plan</think>\n\nAnswer", "<think>plan</think>\n\nAnswer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_assistant_thinking(c.arch, c.role, c.content), c.expected) << c.content;
  }
}

// BOS is put in front only for llama and gemma3, and only when add_bos is exactly "true"; case
// matters, so "True" does not count. It is never added twice: the gemma3 row already starts with
// token 1, the BOS passed here, and stays {1, 5}. A BOS id of -1 turns a due insertion into an
// error instead of a token.
TEST(BosRule, InsertsDeclaredBosForLlamaAndGemma3Only) {
  struct Case {
    std::string arch;
    std::optional<std::string> add_bos;
    std::vector<llama_token> tokens, expected;
  };
  const Case cases[] = {
      {"llama", "true", {5, 6}, {1, 5, 6}},
      {"gemma3", "true", {1, 5}, {1, 5}},
      {"llama", "True", {5}, {5}},
      {"llama", std::nullopt, {5}, {5}},
      {"qwen2", "true", {5}, {5}},
  };
  for (const Case& c : cases) {
    std::vector<llama_token> tokens = c.tokens;
    ASSERT_TRUE(apply_bos_rule(tokens, c.arch, c.add_bos, 1).has_value());
    EXPECT_EQ(tokens, c.expected) << c.arch;
  }
  std::vector<llama_token> tokens = {5};
  auto missing = apply_bos_rule(tokens, "llama", "true", -1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The model declares a BOS token but no valid token is available.");
}

// Loads the two vocabulary-only models once for all tests of the suite. release() hands the raw
// pointers to the statics, and TearDownTestSuite wraps them in ModelPtr again so they are freed.
class ChatPromptTokens : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    qwen_ = test::load_vocab_only_model("qwen2").release();
    spm_ = test::load_vocab_only_model("llama-spm").release();
  }
  static void TearDownTestSuite() {
    test::ModelPtr(qwen_).reset();
    test::ModelPtr(spm_).reset();
  }

  // Tokenizes text with the model's own vocabulary. A tokenizer failure is recorded without
  // stopping the test and yields an empty vector, which then fails the comparison it feeds.
  static std::vector<llama_token> tokens_of(const llama_model* model, const std::string& text) {
    auto tokens = tokenize_prompt_text(llama_model_get_vocab(model), text);
    EXPECT_TRUE(tokens.has_value());
    return tokens.value_or(std::vector<llama_token>{});
  }

  static inline llama_model* qwen_ = nullptr;
  static inline llama_model* spm_ = nullptr;
};

TEST_F(ChatPromptTokens, Qwen3GetsCleanHistoryAndTheNoThinkSuffix) {
  ASSERT_TRUE(qwen_);
  // The vocabulary's own template is needed, because the expected text below is its ChatML
  // rendering.
  ChatModelFacts facts = read_chat_model_facts(qwen_);
  ASSERT_NE(facts.chat_template, nullptr);
  facts.architecture = "qwen3";  // the vocabulary file says qwen2; the template is ChatML

  // After the rule the list is system, user Q, assistant, user Hi, and the assistant's thinking
  // block is stripped. Because the list holds a "/no_think" system message, the prompt ends with
  // an empty thinking block after the generation prompt.
  Messages messages = {{"user", "Q"}, {"assistant", "<think>plan</think>\n\nAnswer"}, {"user", "Hi"}};
  apply_system_message_rule(kSmall, messages);
  auto whole = build_prompt_tokens(facts, messages, 0);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, tokens_of(qwen_,
                              "<|im_start|>system\n/no_think<|im_end|>\n"
                              "<|im_start|>user\nQ<|im_end|>\n"
                              "<|im_start|>assistant\nAnswer<|im_end|>\n"
                              "<|im_start|>user\nHi<|im_end|>\n"
                              "<|im_start|>assistant\n<think>\n\n</think>\n\n"));
  EXPECT_EQ(whole->front(), 151644);  // "<|im_start|>" as one special token

  // Dropping the system message keeps the suffix: it looks at the whole list.
  auto dropped = build_prompt_tokens(facts, messages, 3);
  // Index 3 is the last user message of the four, so just one turn is rendered before the
  // generation prompt.
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, tokens_of(qwen_,
                                "<|im_start|>user\nHi<|im_end|>\n"
                                "<|im_start|>assistant\n<think>\n\n</think>\n\n"));

  // A Qwen 2 model keeps its history and gets no suffix.
  facts.architecture = "qwen2";
  // A lone assistant message still gets the generation prompt after it.
  auto plain = build_prompt_tokens(facts, {{"assistant", "<think>x</think>y"}}, 0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, tokens_of(qwen_, "<|im_start|>assistant\n<think>x</think>y<|im_end|>\n"
                                     "<|im_start|>assistant\n"));
}

// Each failure stage has its own error prefix. A NUL byte inside a message fails as "message: ", a
// template the built-in renderer cannot apply fails as "apply template: ", and a model with no
// template at all fails as "chat template: ".
TEST_F(ChatPromptTokens, Failures) {
  ASSERT_TRUE(qwen_ && spm_);
  ChatModelFacts facts = read_chat_model_facts(qwen_);

  // The explicit length keeps the embedded NUL; a plain literal would end at it.
  auto nul = build_prompt_tokens(facts, {{"user", std::string("a\0b", 3)}}, 0);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().starts_with("message: ")) << nul.error();

  facts.chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";  // needs Jinja
  auto jinja = build_prompt_tokens(facts, {{"user", "Hi"}}, 0);
  ASSERT_FALSE(jinja.has_value());
  EXPECT_TRUE(jinja.error().starts_with("apply template: ")) << jinja.error();

  // No built-in template fails first, Gemma 4 included.
  for (const char* arch : {"llama", "gemma4"}) {
    // Read afresh on each pass because the loop body overwrites the architecture.
    ChatModelFacts none = read_chat_model_facts(spm_);
    ASSERT_EQ(none.chat_template, nullptr);
    none.architecture = arch;
    auto result = build_prompt_tokens(none, {{"user", "Hi"}}, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("chat template: ")) << result.error();
  }
}

// Renders with a named built-in template, then checks that BOS is the first token and that the
// rendered text does not repeat it in second place.
TEST_F(ChatPromptTokens, LlamaModelsDeclaringBosGetItInFront) {
  ASSERT_TRUE(spm_);
  ChatModelFacts facts = read_chat_model_facts(spm_);
  ASSERT_EQ(facts.architecture, "llama");
  ASSERT_EQ(facts.add_bos, "true");
  facts.chat_template = "chatml";  // a built-in template name that llama.cpp resolves itself
  auto tokens = build_prompt_tokens(facts, {{"user", "Hi"}}, 0);
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  ASSERT_GE(tokens->size(), 2u);
  EXPECT_EQ(tokens->front(), facts.bos);
  EXPECT_NE((*tokens)[1], facts.bos);
}

TEST_F(ChatPromptTokens, CheckpointTokensRenderWithoutTheGenerationPrompt) {
  ASSERT_TRUE(qwen_ && spm_);
  const Messages messages = {{"system", "/no_think"}, {"user", "Hi"}, {"assistant", "Yo"}};
  // The first two messages are rendered as a finished history, without "<|im_start|>assistant\n"
  // at the end, which is exactly how a later prompt with more messages begins.
  auto prefix = checkpoint_prompt_tokens(qwen_, messages, 2);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, tokens_of(qwen_, "<|im_start|>system\n/no_think<|im_end|>\n"
                                      "<|im_start|>user\nHi<|im_end|>\n"));
  // Zero messages, a model without a template and a message with a NUL byte each give no tokens.
  EXPECT_FALSE(checkpoint_prompt_tokens(qwen_, messages, 0).has_value());
  EXPECT_FALSE(checkpoint_prompt_tokens(spm_, messages, 2).has_value());  // no template
  EXPECT_FALSE(
      checkpoint_prompt_tokens(qwen_, {{"user", std::string("\0", 1)}}, 1).has_value());
}

}  // namespace
}  // namespace ostrand

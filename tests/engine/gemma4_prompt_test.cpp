/*
 * Checks the engine's own Gemma 4 turn renderer and its use by build_prompt_tokens. The table
 * compares rendered strings directly. The last test loads the real Gemma 4 vocabulary and compares
 * token lists, so the turn markers and "<bos>" must each come out as a single special token.
 */
#include "engine/gemma4_prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/llama/chat_prompt.h"
#include "support/vocab_only_model.h"

namespace ostrand {
namespace {

using Messages = std::vector<ChatMessage>;

// Returns the rendering, or an empty string after a non-fatal failure so the table comparison
// still reports the row by name.
std::string render(const Messages& messages, std::size_t start, bool think) {
  auto prompt = render_gemma4_prompt(messages, start, think);
  EXPECT_TRUE(prompt.has_value()) << prompt.error();
  return prompt.value_or("");
}

// Every rendering starts with "<bos>" and ends with an open "<|turn>model\n". The rows show
// contents trimmed of outer whitespace and "<|think|>\n" opening the system turn when thinking is
// on. With start 1, the dropped system message still yields an empty system turn that carries the
// think switch.
TEST(Gemma4Prompt, RendersTurns) {
  struct Case {
    const char* name;
    Messages messages;
    std::size_t start;
    bool think;
    std::string expected;
  };
  const Case cases[] = {
      {"command line, small model",
       {{"system", "/no_think"}, {"user", "Hi"}}, 0, false,
       "<bos><|turn>system\n/no_think<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n"},
      {"thinking system text",
       {{"system", "  Be brief.\n/think\n"}, {"user", " Hi "}}, 0, true,
       "<bos><|turn>system\n<|think|>\nBe brief.\n/think<turn|>\n<|turn>user\nHi<turn|>\n"
       "<|turn>model\n"},
      {"think switch from a dropped system message",
       {{"system", "/think"}, {"user", "Hi"}}, 1, true,
       "<bos><|turn>system\n<|think|>\n<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n"},
      {"assistant thought channels are dropped",
       {{"user", "Q"}, {"assistant", "<|channel>thought\nplan<channel|>The answer. "}}, 0, false,
       "<bos><|turn>user\nQ<turn|>\n<|turn>model\nThe answer.<turn|>\n<|turn>model\n"},
      {"consecutive assistant messages share one model turn",
       {{"user", "Q"}, {"assistant", "A"}, {"assistant", "B"}}, 0, false,
       "<bos><|turn>user\nQ<turn|>\n<|turn>model\nAB<turn|>\n<|turn>model\n"},
      {"developer opens as system, later stays developer",
       {{"developer", "D1"}, {"user", "Q"}, {"developer", "D2"}}, 0, true,
       "<bos><|turn>system\n<|think|>\nD1<turn|>\n<|turn>user\nQ<turn|>\n"
       "<|turn>developer\nD2<turn|>\n<|turn>model\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.messages, c.start, c.think), c.expected) << c.name;
  }
}

TEST(Gemma4Prompt, RefusesUnknownRoles) {
  // A tool message fails the whole rendering, not just its own turn.
  auto prompt = render_gemma4_prompt({{"user", "Hi"}, {"tool", "{}"}}, 0, false);
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error(), "Gemma 4 text chat does not support this message role.");
}

// Through the real Gemma 4 tokenizer: its chat template needs Jinja, so the engine's own
// turn format is what reaches the model, with "<bos>" and the turn markers as single tokens.
TEST(Gemma4Prompt, BuildsTokensWithTheGemma4Vocabulary) {
  auto model = test::load_vocab_only_model("gemma-4");
  ASSERT_TRUE(model);
  // Read from the file's metadata; a template is present, so the path below is not the
  // missing-template failure.
  const ChatModelFacts facts = read_chat_model_facts(model.get());
  ASSERT_EQ(facts.architecture, "gemma4");
  ASSERT_NE(facts.chat_template, nullptr);

  Messages messages = {{"user", "Hi"}};
  // Four billion parameters is a small model, so a "/no_think" system message is inserted before
  // rendering.
  apply_system_message_rule(4'000'000'000ULL, messages);
  auto tokens = build_prompt_tokens(facts, messages, 0);
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  auto expected = tokenize_prompt_text(
      vocab, "<bos><|turn>system\n/no_think<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*tokens, *expected);
  EXPECT_EQ(tokens->front(), llama_vocab_bos(vocab));
  auto turn = tokenize_prompt_text(vocab, "<|turn>");
  ASSERT_TRUE(turn.has_value());
  ASSERT_EQ(turn->size(), 1u);
  // Token 0 is BOS, so the first turn marker sits at index 1.
  EXPECT_EQ((*tokens)[1], turn->front());

  auto refused = build_prompt_tokens(facts, {{"tool", "x"}}, 0);
  ASSERT_FALSE(refused.has_value());
  // The renderer's own error reaches the caller under the "apply template: " prefix.
  EXPECT_EQ(refused.error(),
            "apply template: Gemma 4 text chat does not support this message role.");
  // Checkpoint rendering yields no tokens for this model, even for a single message.
  EXPECT_FALSE(checkpoint_prompt_tokens(model.get(), messages, 1).has_value());
}

}  // namespace
}  // namespace ostrand

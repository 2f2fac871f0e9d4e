/*
 * Tests StopMatcher, which filters streamed text pieces against a list of stop strings. Each push
 * returns the text that is safe to emit. A tail that could still begin a stop string is held in
 * pending. When a stop string completes, the text before it is emitted, stopped is set, and
 * everything after it, including later pushes, is dropped. collect_stop_strings builds the list
 * from a model's vocabulary markers plus a fixed set.
 */
#include "stops.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/vocab_only_model.h"

namespace ostrand {
namespace {

// Returns what each push released, in order, so a test can see where text was held back.
std::vector<std::string> push_all(StopMatcher& matcher, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) out.push_back(stop_matcher_push(matcher, piece));
  return out;
}

// "<|im" could begin the stop, so the third push releases only "ld"; the fourth completes the stop
// and "tail" is discarded.
TEST(StopMatcher, HoldsBackAPossibleStopAndEndsAtIt) {
  StopMatcher matcher({"<|im_end|>"});
  EXPECT_EQ(push_all(matcher, {"Hello", " wor", "ld<|im", "_end|>tail"}),
            (std::vector<std::string>{"Hello", " wor", "ld", ""}));
  EXPECT_TRUE(matcher.stopped);
  EXPECT_EQ(stop_matcher_push(matcher, "more"), "");
  EXPECT_TRUE(matcher.pending.empty());
}

// The match that starts earliest in the text ends it, regardless of which stop is listed first.
TEST(StopMatcher, EarliestOccurrenceWinsWhateverTheListOrder) {
  StopMatcher matcher({"</s>", "<|end|>"});
  EXPECT_EQ(stop_matcher_push(matcher, "a<|end|>b</s>"), "a");
  EXPECT_TRUE(matcher.stopped);

  StopMatcher other({"</s>", "<|end|>"});
  EXPECT_EQ(stop_matcher_push(other, "a</s>b<|end|>"), "a");
}

// "<" could begin either stop and is held; after "b" it can begin neither, so "<b" is released
// together.
TEST(StopMatcher, ReleasesHeldTextThatStopsMatching) {
  StopMatcher matcher({"</s>", "<|end|>"});
  EXPECT_EQ(stop_matcher_push(matcher, "<"), "");
  EXPECT_EQ(matcher.pending, "<");
  EXPECT_EQ(stop_matcher_push(matcher, "b"), "<b");
  EXPECT_FALSE(matcher.stopped);
  EXPECT_TRUE(matcher.pending.empty());
}

// Even split over four pushes, no byte of the stop string is ever emitted.
TEST(StopMatcher, StopSplitOverManyPiecesEmitsNothingOfIt) {
  StopMatcher matcher({"</s>"});
  EXPECT_EQ(push_all(matcher, {"x<", "/", "s", ">y"}), (std::vector<std::string>{"x", "", "", ""}));
  EXPECT_TRUE(matcher.stopped);
}

TEST(StopMatcher, NeverSplitsAMultiByteCharacter) {
  // The stop begins with the last byte of "é" (0xA9): a byte-wise hold-back would cut the
  // character in half; the character-boundary rule hands it back whole.
  StopMatcher matcher({"\xA9x"});
  // The stop starts mid-character, so the whole of "é" is released rather than holding its last
  // byte.
  EXPECT_EQ(stop_matcher_push(matcher, "caf\xC3\xA9"), "caf\xC3\xA9");
  StopMatcher other({"\xC3\xA9!"});
  // Here the stop begins with all of "é", so both of its bytes are held back in pending.
  EXPECT_EQ(stop_matcher_push(other, "caf\xC3\xA9"), "caf");
  EXPECT_EQ(other.pending, "\xC3\xA9");
}

// Held text stays in pending when the stream ends; the matcher has no call that releases it.
TEST(StopMatcher, TextHeldAtTheEndIsNeverFlushed) {
  StopMatcher matcher({"</s>"});
  EXPECT_EQ(stop_matcher_push(matcher, "done</"), "done");
  EXPECT_FALSE(matcher.stopped);
  EXPECT_EQ(matcher.pending, "</");
}

// The expected lists are byte-sorted with duplicates removed: "<|endoftext|>" comes before
// "<|end|>" because 'o' is less than '|'.
TEST(CollectStopStrings, MergesVocabularyMarkersWithTheFixedOnes) {
  const std::vector<std::string> fixed = {"</s>", "<end_of_turn>", "<|end|>", "<|eot_id|>",
                                          "<|im_end|>"};
  struct Case {
    std::string vocab;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // "</s>" and "<|im_end|>" come from the vocabulary and from the fixed list: kept once.
      {"qwen2", {"</s>", "<end_of_turn>", "<|endoftext|>", "<|end|>", "<|eot_id|>", "<|im_end|>"}},
      {"llama-spm", fixed},
      {"gemma-4", {"</s>", "<end_of_turn>", "<eos>", "<turn|>", "<|end|>", "<|eot_id|>",
                   "<|im_end|>", "<|tool_response>"}},
      {"llama-bpe", {"</s>", "<end_of_turn>", "<|end_of_text|>", "<|end|>", "<|eot_id|>",
                     "<|im_end|>"}},
  };
  for (const Case& c : cases) {
    auto model = test::load_vocab_only_model(c.vocab);
    ASSERT_TRUE(model) << c.vocab;
    EXPECT_EQ(collect_stop_strings(model.get()), c.expected) << c.vocab;
  }
}

}  // namespace
}  // namespace ostrand

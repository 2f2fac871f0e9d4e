/*
 * Tests the prompt-prefix cache: which stored entry a prompt may restore, how insertion replaces,
 * evicts and caps entries, which prompt positions become checkpoints, and the environment switch.
 * Prompts and entries are runs of consecutive token ids, so one run is a prefix of another exactly
 * when both start at the same id and it is the shorter. Each test builds its own PrefixCache, so
 * no cache state carries between tests. The switch test alone touches the process environment, and
 * it unsets its variable when done.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "engine/prefix_reuse.h"

namespace ostrand {
namespace {

// Builds n consecutive ids from first: tokens(3) is {1,2,3} and tokens(3, 2) is {2,3,4}.
std::vector<llama_token> tokens(std::size_t n, llama_token first = 1) {
  std::vector<llama_token> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// The one-byte state holds mark, so entries with equal tokens can be told apart; size goes in the
// field the cache bounds against kPrefixMaxStateBytes.
PrefixCacheEntry entry(std::vector<llama_token> t, std::uint64_t size = 10, std::uint8_t mark = 0) {
  return {std::move(t), std::vector<std::uint8_t>(1, mark), 0, size};
}

TEST(PrefixReuse, LookupTakesTheLongestProperPrefix) {
  const auto prompt = tokens(40);
  struct Case {
    const char* name;
    std::vector<std::vector<llama_token>> entries;
    std::optional<std::size_t> chosen;
  };
  // Against this 40-token prompt an entry must match the prompt's start and hold 16 to 39 tokens;
  // among those the longest wins, and nullopt means nothing is restored.
  const Case cases[] = {
      {"whole prompt is never restored", {tokens(40)}, std::nullopt},
      {"prompt minus its last token", {tokens(39)}, 0},
      {"15 tokens are too few", {tokens(15)}, std::nullopt},
      {"16 tokens are enough", {tokens(16)}, 0},
      {"longest wins", {tokens(30), tokens(20)}, 0},
      {"not a prefix", {tokens(20, 2)}, std::nullopt},
      {"longer than the prompt", {tokens(50)}, std::nullopt},
  };
  for (const auto& c : cases) {
    PrefixCache cache;
    for (const auto& t : c.entries) cache.push_back(entry(t));
    EXPECT_EQ(choose_prefix_entry(cache, prompt), c.chosen) << c.name;
  }
  // Equal lengths cannot come from insert, but the rule prefers the newer entry.
  PrefixCache same = {entry(tokens(20), 1, 1), entry(tokens(20), 1, 2)};
  // Index 1 is the later-pushed entry, the one marked 2.
  EXPECT_EQ(choose_prefix_entry(same, prompt), 1u);
}

TEST(PrefixReuse, InsertReplacesEvictsAndBoundsSize) {
  PrefixCache cache;
  prefix_cache_insert(cache, entry(tokens(20), 10, 1));
  prefix_cache_insert(cache, entry(tokens(30), 10, 2));
  prefix_cache_insert(cache, entry(tokens(20), 10, 3));  // same tokens: replaced, now newest
  // The 30-token entry is now oldest at index 0, and the re-inserted 20-token entry, marked 3, is
  // last.
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].tokens.size(), 30u);
  EXPECT_EQ(cache[1].state[0], 3);
  prefix_cache_insert(cache, entry(tokens(25)));  // a third evicts the oldest
  ASSERT_EQ(cache.size(), 2u);
  // The 30-token entry was oldest and is gone, so the cache holds at most two entries.
  EXPECT_EQ(cache[0].tokens.size(), 20u);
  EXPECT_EQ(cache[1].tokens.size(), 25u);

  PrefixCache sized;
  prefix_cache_insert(sized, entry(tokens(20), kPrefixMaxStateBytes));
  // An entry exactly at kPrefixMaxStateBytes is kept; one byte more is refused and leaves the
  // cache unchanged.
  prefix_cache_insert(sized, entry(tokens(21), kPrefixMaxStateBytes + 1));
  ASSERT_EQ(sized.size(), 1u);
  EXPECT_EQ(sized[0].tokens.size(), 20u);
}

TEST(PrefixReuse, CheckpointPositions) {
  const auto prompt = tokens(40);
  std::vector<std::optional<std::vector<llama_token>>> candidates = {
      tokens(20), tokens(15), std::nullopt, tokens(20), tokens(40), tokens(30, 2), tokens(35)};
  // From 0: 20 qualifies, 15 is too short, nullopt is skipped, the second 20 repeats, 40 is the
  // whole prompt, tokens(30, 2) is no prefix, and 35 qualifies.
  EXPECT_EQ(checkpoint_positions(candidates, 0, prompt), (std::vector<std::size_t>{20, 35}));
  // Positions not past the given 20 are dropped, leaving only 35.
  EXPECT_EQ(checkpoint_positions(candidates, 20, prompt), (std::vector<std::size_t>{35}));
}

TEST(PrefixReuse, SwitchIsExactlyOne) {
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {nullptr, false}, {"0", false}, {"true", false}, {"1 ", false}, {"1", true}}) {
    if (value) {
      ::setenv("QZ_BRASK_SPEED_PROFILE", value, 1);
    } else {
      ::unsetenv("QZ_BRASK_SPEED_PROFILE");
    }
    // Only the exact string "1" turns reuse on; other true-looking words and trailing spaces do
    // not.
    EXPECT_EQ(prefix_reuse_enabled(), on) << (value ? value : "unset");
  }
  ::unsetenv("QZ_BRASK_SPEED_PROFILE");
}

}  // namespace
}  // namespace ostrand

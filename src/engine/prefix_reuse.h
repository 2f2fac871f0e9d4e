// Prompt-prefix reuse: the llama.cpp state of sequence 0 after a shared prompt beginning (the
// system message, the earlier turns) is kept in memory and restored for a later prompt with
// the same beginning, so that only the rest is decoded. Switched on per reply by
// QZ_BRASK_SPEED_PROFILE=1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <llama.h>

#include "engine/chat_message.h"

namespace ostrand {

struct PrefixCacheEntry {
  std::vector<llama_token> tokens;  // the prompt beginning the state covers
  std::vector<std::uint8_t> state;  // saved state of sequence 0
  std::uint32_t flags = 0;          // llama.cpp state flags used when saving
  std::uint64_t size = 0;           // state size reported by llama.cpp
};

// Oldest first; at most kPrefixMaxEntries, no two with equal tokens. Held by the loaded
// engine, in memory only.
using PrefixCache = std::vector<PrefixCacheEntry>;

inline constexpr std::size_t kPrefixMinTokens = 16;
inline constexpr std::uint64_t kPrefixMaxStateBytes = 100'663'296;  // 96 MiB
inline constexpr std::size_t kPrefixMaxEntries = 2;

// QZ_BRASK_SPEED_PROFILE is exactly "1".
bool prefix_reuse_enabled();

// The entry to restore for `prompt`: the longest one of at least 16 tokens that is a proper
// prefix of the prompt; of equal lengths the newer.
std::optional<std::size_t> choose_prefix_entry(const PrefixCache& cache,
                                               std::span<const llama_token> prompt);

// Sorted, distinct positions where the prefill should end a chunk and save the state: the
// token counts of the candidates that are prefixes of the prompt, at least 16, beyond n_past
// and short of the whole prompt.
std::vector<std::size_t> checkpoint_positions(
    const std::vector<std::optional<std::vector<llama_token>>>& candidates, std::size_t n_past,
    std::span<const llama_token> prompt);

struct PrefixLookup {
  std::size_t n_past = 0;                // tokens restored into sequence 0
  std::vector<std::size_t> checkpoints;  // where to save during the prefill
};

// REQUIRES: the context memory was just cleared. Restores the best entry (a restore that
// reports fewer bytes clears the memory again and restores nothing) and computes the
// checkpoints from `messages`, the whole message list after the system-message rule.
PrefixLookup prefix_lookup(llama_context* ctx, const llama_model* model, const PrefixCache& cache,
                           std::span<const llama_token> prompt,
                           const std::vector<ChatMessage>& messages);

// After a prefill chunk ending at checkpoint `p` was decoded: saves the state of sequence 0
// for prompt[0..p]. Failures keep the cache as it was.
void save_checkpoint(llama_context* ctx, PrefixCache& cache, std::span<const llama_token> prompt,
                     std::size_t p);

// Adds `entry` (dropped when its state is over the size limit), replacing an entry with the
// same tokens and evicting the oldest beyond the entry limit.
void prefix_cache_insert(PrefixCache& cache, PrefixCacheEntry entry);

}  // namespace ostrand

/*
 * Keeps the llama.cpp state of sequence 0 for a prompt beginning and restores it for a later
 * prompt with the same beginning. prefix_lookup runs on cleared memory. It restores the entry that
 * choose_prefix_entry picks, and checkpoint_positions gives the points where the prefill should
 * stop. After each of those chunks the caller calls save_checkpoint, which copies the state into
 * an entry for prefix_cache_insert. The cache is one vector, oldest first, shared by these calls.
 */
#include "engine/prefix_reuse.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "engine/llama/chat_prompt.h"

namespace ostrand {
namespace {

bool starts_with(std::span<const llama_token> prompt, std::span<const llama_token> prefix) {
  return prefix.size() <= prompt.size() && std::equal(prefix.begin(), prefix.end(), prompt.begin());
}

}  // namespace

bool prefix_reuse_enabled() {
  const char* value = std::getenv("QZ_BRASK_SPEED_PROFILE");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::size_t> choose_prefix_entry(const PrefixCache& cache,
                                               std::span<const llama_token> prompt) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const auto& tokens = cache[i].tokens;
    // Entries as long as the prompt or longer are skipped, so at least one prompt token is always
    // left to decode. With a 40-token prompt and entries of 20 and 40 tokens, the 20-token entry
    // is chosen.
    if (tokens.size() < kPrefixMinTokens || tokens.size() >= prompt.size()) continue;
    if (!starts_with(prompt, tokens)) continue;
    // ">=" lets a later entry of the same length win.
    if (!best || tokens.size() >= cache[*best].tokens.size()) best = i;
  }
  return best;
}

std::vector<std::size_t> checkpoint_positions(
    const std::vector<std::optional<std::vector<llama_token>>>& candidates, std::size_t n_past,
    std::span<const llama_token> prompt) {
  std::vector<std::size_t> positions;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const std::size_t length = candidate->size();
    // A position inside the restored n_past is already covered. A position at the whole prompt
    // would leave nothing after it to decode.
    if (length >= kPrefixMinTokens && length > n_past && length < prompt.size() &&
        starts_with(prompt, *candidate)) {
      positions.push_back(length);
    }
  }
  std::sort(positions.begin(), positions.end());
  // Both candidates can give the same length, for example when the list holds only the system
  // message, so duplicates are removed.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

PrefixLookup prefix_lookup(llama_context* ctx, const llama_model* model, const PrefixCache& cache,
                           std::span<const llama_token> prompt,
                           const std::vector<ChatMessage>& messages) {
  PrefixLookup lookup;
  if (auto index = choose_prefix_entry(cache, prompt)) {
    const auto& entry = cache[*index];
    std::size_t restored = llama_state_seq_set_data_ext(ctx, entry.state.data(), entry.state.size(),
                                                        0, entry.flags);
    if (restored == entry.state.size()) {
      lookup.n_past = entry.tokens.size();
    } else {
      // A short restore may leave partial state behind. Clearing it keeps n_past at zero, so the
      // prefill starts from an empty sequence.
      llama_memory_clear(llama_get_memory(ctx), true);
    }
  }
  std::vector<std::optional<std::vector<llama_token>>> candidates;
  // The system-message-only candidate exists only when that message leads the list. A candidate
  // that comes back empty is skipped by checkpoint_positions.
  if (!messages.empty() && messages.front().role == "system") {
    candidates.push_back(checkpoint_prompt_tokens(model, messages, 1));
  }
  candidates.push_back(checkpoint_prompt_tokens(model, messages, messages.size()));
  lookup.checkpoints = checkpoint_positions(candidates, lookup.n_past, prompt);
  return lookup;
}

void save_checkpoint(llama_context* ctx, PrefixCache& cache, std::span<const llama_token> prompt,
                     std::size_t p) {
  // State flags are 0 here and in entry.flags, so the restore in prefix_lookup uses the flags the
  // save used.
  const std::size_t size = llama_state_seq_get_size_ext(ctx, 0, 0);
  // prefix_cache_insert would drop it anyway; skip the copy.
  if (size > kPrefixMaxStateBytes) return;
  std::vector<std::uint8_t> state(size, 0);
  const std::size_t written = llama_state_seq_get_data_ext(ctx, state.data(), size, 0, 0);
  // A short write returns before anything is built, leaving the cache as it was.
  if (written != size) return;
  PrefixCacheEntry entry;
  // p must not exceed prompt.size(); the entry keeps the first p tokens.
  entry.tokens.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(p));
  entry.state = std::move(state);
  entry.flags = 0;
  entry.size = size;
  prefix_cache_insert(cache, std::move(entry));
}

void prefix_cache_insert(PrefixCache& cache, PrefixCacheEntry entry) {
  if (entry.size > kPrefixMaxStateBytes) return;
  // Removing an equal-token entry before appending keeps tokens unique and makes the newest copy
  // the youngest. With cache [A, B], inserting C gives [A, B, C], then the loop evicts A, leaving
  // [B, C].
  std::erase_if(cache, [&](const PrefixCacheEntry& e) { return e.tokens == entry.tokens; });
  cache.push_back(std::move(entry));
  while (cache.size() > kPrefixMaxEntries) cache.erase(cache.begin());
}

}  // namespace ostrand

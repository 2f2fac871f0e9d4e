/*
 * Owns a llama.cpp batch of fixed capacity, at least one token. add writes one single-sequence
 * token per call until the batch is full, clear rewinds it, and request_last_logits_only keeps
 * only the final logits flag.
 */
#include "engine/llama/batch.h"

namespace ostrand {

TokenBatch::TokenBatch(std::int32_t capacity)
    : batch_(llama_batch_init(capacity > 0 ? capacity : 1, 0, 1)),
      capacity_(capacity > 0 ? capacity : 1) {}

TokenBatch::~TokenBatch() { llama_batch_free(batch_); }

std::expected<void, std::string> TokenBatch::add(llama_token token, llama_pos pos,
                                                 llama_seq_id seq, bool logits) {
  if (batch_.n_tokens >= capacity_) {
    return std::unexpected("batch is full (" + std::to_string(capacity_) + " tokens)");
  }
  const std::int32_t i = batch_.n_tokens;
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = seq;
  batch_.logits[i] = logits ? 1 : 0;
  ++batch_.n_tokens;
  return {};
}

void TokenBatch::request_last_logits_only() {
  for (std::int32_t i = 0; i < batch_.n_tokens; ++i) {
    batch_.logits[i] = i + 1 == batch_.n_tokens ? 1 : 0;
  }
}

}  // namespace ostrand

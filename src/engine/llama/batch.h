// A llama.cpp token batch that knows its capacity: llama.h offers no bounds-checked way to
// append tokens, and writing past llama_batch_init's arrays corrupts memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "llama.h"

namespace ostrand {

class TokenBatch {
 public:
  // Room for `capacity` tokens, each in one sequence (llama_batch_init(capacity, 0, 1)).
  explicit TokenBatch(std::int32_t capacity);
  ~TokenBatch();
  TokenBatch(const TokenBatch&) = delete;
  TokenBatch& operator=(const TokenBatch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  // Appends one token of sequence `seq` at position `pos`; an error when the batch is full.
  std::expected<void, std::string> add(llama_token token, llama_pos pos, llama_seq_id seq,
                                       bool logits);
  // Asks for logits of the last token only (no effect on an empty batch).
  void request_last_logits_only();

  std::int32_t size() const { return batch_.n_tokens; }
  std::int32_t capacity() const { return capacity_; }
  const llama_batch& get() const { return batch_; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

}  // namespace ostrand

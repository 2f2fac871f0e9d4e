// Vocabulary-only models from llama.cpp's models/ directory: the tokenizer, its metadata and
// chat template, no tensors. Enough to drive tokenising, piece rendering and template code.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <llama.h>

#include "support/quiet_llama.h"

namespace ostrand::test {

// Silences llama.cpp (before the back end starts, so ggml's start-up lines are quiet too) and
// initialises the back end once per process.
inline void init_quiet_llama_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    quiet_llama_logs();
    llama_backend_init();
  });
}

struct ModelDeleter {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;

// Loads models/ggml-vocab-<name>.gguf with vocab_only set; null when loading fails.
inline ModelPtr load_vocab_only_model(const std::string& name) {
  init_quiet_llama_backend();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  const std::string path = std::string(OSTRAND_LLAMA_MODELS_DIR) + "/ggml-vocab-" + name + ".gguf";
  return ModelPtr(llama_model_load_from_file(path.c_str(), params));
}

}  // namespace ostrand::test

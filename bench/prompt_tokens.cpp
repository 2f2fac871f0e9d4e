// Prints how many tokens the prompt command decodes before its first reply token for a model
// and a prompt: the same two messages, system-message rule and chat template as `prompt`.
// usage: ostrand-bench-prompt-tokens MODEL PROMPT
#include <cstdio>
#include <string>
#include <vector>

#include <llama.h>

#include "engine/chat_message.h"
#include "engine/llama/backend.h"
#include "engine/llama/chat_prompt.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrand-bench-prompt-tokens MODEL PROMPT\n");
    return 2;
  }
  auto backend = ostrand::acquire_shared_backend();
  if (!backend) return 1;
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(argv[1], params);
  if (model == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::vector<ostrand::ChatMessage> messages = {{"system", "/no_think"}, {"user", argv[2]}};
  ostrand::apply_system_message_rule(llama_model_n_params(model), messages);
  auto tokens = ostrand::build_prompt_tokens(ostrand::read_chat_model_facts(model), messages, 0);
  llama_model_free(model);
  if (!tokens) {
    std::fprintf(stderr, "%s\n", tokens.error().c_str());
    return 1;
  }
  std::printf("%zu\n", tokens->size());
  return 0;
}

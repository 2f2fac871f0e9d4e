/*
 * Installs a llama.cpp log callback that discards every message.
 */
#include "support/quiet_llama.h"

#include "llama.h"

namespace ostrand::test {

void quiet_llama_logs() {
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

}  // namespace ostrand::test

// Keeps llama.cpp and ggml silent in tests. Call before llama_backend_init: ggml reports its
// device scan during the initialisation.
#pragma once

namespace ostrand::test {

void quiet_llama_logs();

}  // namespace ostrand::test

# Imported targets for the llama.cpp build that scripts/setup.sh keeps in its cache.
if(NOT OSTRAND_LLAMA_DIR OR NOT EXISTS "${OSTRAND_LLAMA_DIR}/complete")
  message(FATAL_ERROR "OSTRAND_LLAMA_DIR must name a finished llama.cpp cache entry "
                      "(run scripts/setup.sh; it prints the directory)")
endif()
set(LLAMA_SOURCE_DIR "${OSTRAND_LLAMA_DIR}/src")
set(LLAMA_BIN_DIR "${OSTRAND_LLAMA_DIR}/build/bin")
set(LLAMA_MODELS_DIR "${LLAMA_SOURCE_DIR}/models")

function(ostrand_import_llama_lib target file)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${LLAMA_BIN_DIR}/${file}")
endfunction()

ostrand_import_llama_lib(ggml::base libggml-base.so)
ostrand_import_llama_lib(ggml::ggml libggml.so)
ostrand_import_llama_lib(llama::llama libllama.so)
set_target_properties(ggml::base PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SOURCE_DIR}/ggml/include")
set_target_properties(ggml::ggml PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SOURCE_DIR}/ggml/include"
  INTERFACE_LINK_LIBRARIES ggml::base)
set_target_properties(llama::llama PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SOURCE_DIR}/include"
  INTERFACE_LINK_LIBRARIES ggml::ggml)
set(LLAMA_BENCH_EXECUTABLE "${LLAMA_BIN_DIR}/llama-bench")

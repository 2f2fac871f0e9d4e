// Per-load llama.cpp settings (the load plan), the process-wide plan table, and the exact
// model and context parameters a load passes to llama.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/llama/backend_choice.h"
#include "llama.h"

namespace ostrand {

struct ExpectedSpeed {
  double low = 0.0;
  double high = 0.0;
  std::string source = "estimate";

  bool operator==(const ExpectedSpeed&) const = default;
};

// Field names are those of the plan's JSON form.
struct LoadPlan {
  std::uint32_t nGpuLayers = 0;     // layers to offload when experts stay on the CPU
  bool expertsOnCpu = false;        // keep feed-forward expert tensors in CPU memory
  bool mmap = true;                 // map the model file into memory
  bool mlock = false;               // not passed to llama.cpp
  std::uint32_t nCtx = 4096;        // wanted context length
  std::int32_t threads = 4;         // not passed to llama.cpp
  std::uint32_t prefillUbatch = 512;
  bool streamingExperts = false;    // only announced by the load
  ExpectedSpeed expected;

  bool operator==(const LoadPlan&) const = default;
};

// Removes and returns the plan registered for `load_id`. Nothing in this program registers
// plans, so this answers none; a plan would serve one load only.
std::optional<LoadPlan> take_load_plan(const std::string& load_id);

LoadPlan default_load_plan(bool gpu);

// Layers to offload: 0 for a Cpu choice; for Gpu 999, or the plan's nGpuLayers when its
// experts stay on the CPU; capped at INT32_MAX.
std::int32_t layers_to_offload(const LoadPlan& plan, const BackendChoice& choice);

// llama_model_default_params with the offload, the load mode (mmap on or off), the expert
// override and, for a Cpu choice on a GPU machine, an explicit empty device list. The
// pointers inside refer to static storage. The caller adds the progress callback.
llama_model_params model_params(const LoadPlan& plan, const BackendChoice& choice);

// llama_context_default_params with n_ctx = min(plan.nCtx, training context, 4096),
// n_batch 512, n_ubatch clamped to 1..512 and the choice's thread counts. None when the
// model declares no context window (n_ctx would be 0).
// REQUIRES: `model` is a loaded model.
std::optional<llama_context_params> context_params(const LoadPlan& plan,
                                                   const BackendChoice& choice,
                                                   const llama_model* model);
// The pure form: `n_ctx_train` is llama_model_n_ctx_train of the model.
std::optional<llama_context_params> context_params(const LoadPlan& plan,
                                                   const BackendChoice& choice,
                                                   std::int32_t n_ctx_train);

// Layers llama.cpp offloads: min(n_layer + 1, n) when n > 0 and GPU offload is supported,
// else 0. REQUIRES: `model` is a loaded model.
std::uint32_t offloaded_layers(const LoadPlan& plan, const BackendChoice& choice,
                               const llama_model* model);
std::uint32_t offloaded_layers(std::int32_t n, std::int32_t n_layer, bool supports_offload);

}  // namespace ostrand

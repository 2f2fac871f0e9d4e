/*
 * Turns a LoadPlan and a BackendChoice into the exact llama.cpp model and context parameters of
 * one load, and keeps a process-wide, mutex-guarded table of plans keyed by load id. model_params
 * and the three-argument offloaded_layers both go through layers_to_offload, so the layer count a
 * load reports follows from the same number it asked llama.cpp for. context_params caps the
 * context by the plan, the model's training context and a fixed 4096, and answers none when that
 * minimum is zero.
 */
#include "engine/llama/load_plan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "ggml-backend.h"

namespace ostrand {
namespace {

// More layers than a model has; offloaded_layers later caps the reported count at n_layer + 1.
constexpr std::uint32_t kAllLayers = 999;
constexpr std::uint32_t kMaxContext = 4096;
constexpr std::uint32_t kBatch = 512;

std::mutex& plan_table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Touched in this file only under plan_table_mutex, inside take_load_plan.
std::map<std::string, LoadPlan>& plan_table() {
  static std::map<std::string, LoadPlan> table;
  return table;
}

// The expert tensors of mixture-of-experts models, kept in CPU memory.
const llama_model_tensor_buft_override* experts_on_cpu_overrides() {
  // The entry with a null pattern ends the list; the pattern matches the up, down and gate expert
  // tensors, with or without the "ch" infix.
  static const llama_model_tensor_buft_override overrides[2] = {
      {"\\.ffn_(up|down|gate)_(ch|)exps", ggml_backend_cpu_buffer_type()},
      {nullptr, nullptr},
  };
  return overrides;
}

// An explicit empty device list: llama.cpp then uses no accelerator.
ggml_backend_dev_t* no_devices() {
  static ggml_backend_dev_t devices[1] = {nullptr};
  return devices;
}

}  // namespace

std::optional<LoadPlan> take_load_plan(const std::string& load_id) {
  std::lock_guard lock(plan_table_mutex());
  auto& table = plan_table();
  const auto it = table.find(load_id);
  if (it == table.end()) return std::nullopt;
  // Moving the plan out and erasing its entry makes a registered plan serve one load only.
  LoadPlan plan = std::move(it->second);
  table.erase(it);
  return plan;
}

LoadPlan default_load_plan(bool gpu) {
  LoadPlan plan;
  plan.nGpuLayers = gpu ? kAllLayers : 0;
  return plan;
}

std::int32_t layers_to_offload(const LoadPlan& plan, const BackendChoice& choice) {
  if (!choice.gpu) return 0;
  // Without expertsOnCpu the plan's nGpuLayers is ignored and every layer is asked for.
  const std::uint32_t n = plan.expertsOnCpu ? plan.nGpuLayers : kAllLayers;
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(n, std::numeric_limits<std::int32_t>::max()));
}

llama_model_params model_params(const LoadPlan& plan, const BackendChoice& choice) {
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = layers_to_offload(plan, choice);
  params.load_mode = plan.mmap ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
  params.tensor_buft_overrides = plan.expertsOnCpu ? experts_on_cpu_overrides() : nullptr;
  // Only a GPU machine with a Cpu choice gets the empty list; without a GPU, llama.cpp's default
  // device list is left alone.
  if (!choice.gpu && choice.gpu_present) params.devices = no_devices();
  return params;
}

std::optional<llama_context_params> context_params(const LoadPlan& plan,
                                                   const BackendChoice& choice,
                                                   std::int32_t n_ctx_train) {
  // A zero or negative training context becomes 0, so m is 0 and the answer is none; e.g. plan
  // 8192 and training 32768 give m 8192, then n_ctx 4096.
  const std::uint32_t train = n_ctx_train > 0 ? static_cast<std::uint32_t>(n_ctx_train) : 0;
  const std::uint32_t m = std::min(plan.nCtx, train);
  if (m == 0) return std::nullopt;
  llama_context_params params = llama_context_default_params();
  params.n_ctx = std::min(m, kMaxContext);
  params.n_batch = kBatch;
  // Keeps the micro-batch within n_batch: 0 becomes 1 and 1024 becomes 512.
  params.n_ubatch = std::clamp<std::uint32_t>(plan.prefillUbatch, 1, kBatch);
  params.n_threads = static_cast<std::int32_t>(choice.threads.decode);
  params.n_threads_batch = static_cast<std::int32_t>(choice.threads.batch);
  return params;
}

std::optional<llama_context_params> context_params(const LoadPlan& plan,
                                                   const BackendChoice& choice,
                                                   const llama_model* model) {
  return context_params(plan, choice, llama_model_n_ctx_train(model));
}

std::uint32_t offloaded_layers(std::int32_t n, std::int32_t n_layer, bool supports_offload) {
  if (n <= 0 || !supports_offload) return 0;
  // Widened to 64 bits so adding one cannot overflow; e.g. n 999 with n_layer 32 reports 33, and n
  // 10 reports 10.
  const std::int64_t all = static_cast<std::int64_t>(std::max(n_layer, 0)) + 1;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(all, n));
}

std::uint32_t offloaded_layers(const LoadPlan& plan, const BackendChoice& choice,
                               const llama_model* model) {
  return offloaded_layers(layers_to_offload(plan, choice), llama_model_n_layer(model),
                          llama_supports_gpu_offload());
}

}  // namespace ostrand

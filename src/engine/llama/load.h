// Loading a verified model file into a caller-owned engine slot, and unloading it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/prefix_reuse.h"
#include "engine/llama/backend.h"
#include "engine/llama/load_plan.h"

struct llama_context;
struct llama_model;

namespace ostrand {

struct LoadRequest {
  std::string load_id;   // first field of every load event; "headless" on the command line
  std::string owner_id;  // kept with the loaded engine
  std::filesystem::path path;
  std::optional<std::string> expected_sha256;
};

// What a successful load reports.
struct Loaded {
  std::uint64_t load_ms = 0;
  std::uint32_t offloaded_layers = 0;
  bool cpu_only = true;  // no layer was offloaded to a GPU
  bool gpu_chosen = false;
};

// Either the load's success record or why there is no model (LoadFailed or NoModel).
using LoadOutcome = std::expected<Loaded, EngineStatus>;

// The caller-owned engine slot: empty until a load succeeds, reused across loads. The
// model, context, prefix cache and back-end reference are owned here and released by
// `unload_model` (or by the destructor).
struct LoadedEngine {
  LoadedEngine() = default;
  LoadedEngine(const LoadedEngine&) = delete;
  LoadedEngine& operator=(const LoadedEngine&) = delete;
  ~LoadedEngine();

  bool has_model() const { return model != nullptr; }

  // Set while a model is loaded.
  std::string load_id;
  std::string owner_id;
  std::optional<LoadPlan> plan;
  // The path's last component when it is valid UTF-8, else empty.
  std::string model_file_name;
  llama_context* context = nullptr;
  llama_model* model = nullptr;
  std::optional<std::string> expected_sha256;
  BackendRef backend;
  std::uint32_t offloaded_layers = 0;
  std::uint32_t threads = 0;  // decode threads
  std::uint32_t n_ctx = 0;    // context length passed to llama.cpp
  bool cpu_only = true;
  bool gpu_chosen = false;
  // Saved prompt-prefix states of this model's replies; freed with the model.
  PrefixCache prefix_cache;

  // Cleared when a load starts; set when it ends with a reported failure.
  bool failed = false;
};

// The texts a load reports (beside the header refusals of model_format.h).
inline constexpr const char* kDigestMismatch = "model SHA-256 did not match; inference refused";
inline constexpr const char* kNullModelResult = "null result from llama cpp";
inline constexpr const char* kNullContextResult = "null reference from llama.cpp";
inline constexpr const char* kNoContextWindow =
    "The model does not declare a valid context window.";

// Opens, checks, verifies and loads the model of `request` into `engine`, pushing load
// events to `sink`. Blocks the calling thread. `cancel` may be set from any thread; the load
// then ends with NoModel at its next check (within about 50 ms during the weights load).
LoadOutcome load_model(LoadedEngine& engine, const LoadRequest& request,
                       std::shared_ptr<EventSink> sink, const std::atomic<bool>& cancel);

// Frees the slot's context and model and releases its back-end reference; the slot is then
// empty. An empty slot is left unchanged; the failed flag is never touched.
void unload_model(LoadedEngine& engine);

}  // namespace ostrand

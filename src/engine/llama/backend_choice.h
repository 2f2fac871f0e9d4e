// CPU or Vulkan GPU for a model load: the GPU probe, the QZ_BACKEND override, the cache in
// backend-choice.json keyed by machine and model size, and the short benchmark that fills it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/llama/system_info.h"

namespace ostrand {

enum class Backend { Cpu, Gpu };

// One benchmark run, in milliseconds.
struct Bench {
  double prefillMs = 0;  // decoding the whole benchmark prompt in one batch
  double decodeMs = 0;   // mean of one single-token decode
};

struct CacheEntry {
  std::optional<Backend> choice;
  std::optional<Bench> gpu;
  std::optional<Bench> cpu;
};

inline constexpr const char* kBackendChoiceFile = "backend-choice.json";
inline constexpr const char* kBenchmarkPromptTooShort = "benchmark prompt too short";

// The value of QZ_BACKEND (none when unset): Cpu or Gpu when forced, none for automatic.
// Trimmed of Unicode white space and ASCII-lower-cased; invalid UTF-8 is automatic.
std::optional<Backend> parse_backend_choice(std::optional<std::string_view> value);

// "{cpu brand}|{GGML_VK_VISIBLE_DEVICES}|{memory in whole GiB}|linux".
std::string machine_key(std::string_view cpu_brand, std::string_view vk_visible_devices,
                        std::uint64_t total_memory);
std::string machine_key();  // this machine and environment
// "lt1g", "1-2g", "2-4g", "4-8g", "8-16g" or "16g+" for a model file's size in bytes.
std::string_view memory_bucket(std::uint64_t model_size);
std::string cache_key(std::string_view machine, std::uint64_t model_size);

// backend-choice.json of `data_dir` as a map; a missing, unreadable or malformed file reads
// as empty, and so does one that the private-file guard refuses or that exceeds
// kMaxStateFileBytes.
std::map<std::string, CacheEntry> read_backend_cache(const std::filesystem::path& data_dir);
// The override when given; Gpu without a data directory; else the cached choice, if any.
std::optional<Backend> cached_backend_choice(const std::optional<std::filesystem::path>& data_dir,
                                             const std::string& key,
                                             std::optional<Backend> override_choice);
// Inserts or replaces the key's entry and rewrites the whole file atomically.
std::expected<void, std::string> store_backend_choice(const std::filesystem::path& data_dir,
                                                      const std::string& key, Backend choice,
                                                      const Bench& gpu, const Bench& cpu);

// Loads the model of `fd` (through a duplicate, which shares and moves its file offset) on
// `backend` and times a prefill of the benchmark prompt and 8 single-token decodes.
// REQUIRES: llama_backend_init has run (the shared back end is held).
std::expected<Bench, std::string> run_backend_benchmark(int fd, std::uint32_t threads,
                                                        Backend backend);

// "Bench { prefill_ms: 100.0, decode_ms: 10.0 }" (the benchmark's standard-error form).
std::string bench_debug_text(const Bench& bench);

// What the choice gives the load.
struct BackendChoice {
  bool gpu = false;          // the choice is Gpu
  bool gpu_present = false;  // the probe found a Vulkan GPU
  ThreadCounts threads;      // for the context parameters
};

// What the choice consults; tests replace parts of it to reach every branch.
struct BackendChoiceInputs {
  std::function<bool()> gpu_present = vulkan_gpu_present;
  // The registered data directory, or none (then the cache is neither read nor written).
  std::optional<std::filesystem::path> data_dir;
  std::function<std::expected<Bench, std::string>(int, std::uint32_t, Backend)> benchmark =
      run_backend_benchmark;
  ThreadCounts threads = batch_thread_counts();
  std::function<std::string()> machine = [] { return machine_key(); };
  // Receives each benchmark report line, ended by a line feed (standard error by default).
  std::function<void(const std::string&)> report;
};

// The backend for loading the model open on `fd` (its size picks the cache entry), and the
// update of the process-wide cpuFasterThanGpu flag. None when `cancel` was set after the
// benchmark's CPU run or after the choice: the load ends as cancelled.
// REQUIRES: llama_backend_init has run (a benchmark may load the model).
std::optional<BackendChoice> choose_backend(int fd, const std::atomic<bool>& cancel);
std::optional<BackendChoice> choose_backend(int fd, const std::atomic<bool>& cancel,
                                            const BackendChoiceInputs& inputs);

// The process-wide cpuFasterThanGpu flag: false at start, rewritten by each load that
// completes its backend choice; read by the prompt command's timings.
bool cpu_faster_than_gpu();

}  // namespace ostrand

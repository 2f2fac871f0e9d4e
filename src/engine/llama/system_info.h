// Machine facts the engine configures llama.cpp with: memory, CPU brand, core and thread
// counts, and whether a Vulkan GPU is present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrand {

// Total physical memory in bytes (MemTotal of /proc/meminfo); 0 when unknown.
std::uint64_t total_memory_bytes();

// The brand text of the first CPU listed in /proc/cpuinfo ("model name"), trimmed of white
// space; empty when no CPU is listed or the file cannot be read.
std::string cpu_brand();

// Distinct physical cores described by a /proc/cpuinfo text: a block counts as
// "{physical id} {core id}" when it has both, else by its non-empty processor number.
// None when no block contributes.
std::optional<std::uint32_t> physical_core_count_in(std::string_view cpuinfo);
// The same for this machine's /proc/cpuinfo; none when it cannot be read.
std::optional<std::uint32_t> physical_core_count();

// CPUs this process may run on (its affinity mask); none when that cannot be determined.
std::optional<std::uint32_t> logical_cpu_count();

// The decode thread count from the two counts above (pure form for tests): the logical
// count (4 when unknown, at least 1), limited to the physical cores when they are known,
// otherwise halved when above 3; then clamped to 2..16.
std::uint32_t choose_backend_threads(std::optional<std::uint32_t> logical,
                                     std::optional<std::uint32_t> physical);
std::uint32_t choose_backend_threads();

struct ThreadCounts {
  std::uint32_t batch = 0;   // n_threads_batch: min(max(logical, decode), 16)
  std::uint32_t decode = 0;  // n_threads: choose_backend_threads
};
ThreadCounts batch_thread_counts(std::optional<std::uint32_t> logical,
                                 std::optional<std::uint32_t> physical);
ThreadCounts batch_thread_counts();

// True when the Vulkan loader (libvulkan.so.1, opened at run time) lists an integrated,
// discrete or virtual GPU. CPU-type devices such as Mesa's lavapipe do not count. Any
// failure on the way (no loader, no instance, no devices) answers false. Not cached.
bool vulkan_gpu_present();

}  // namespace ostrand

/*
 * Reads machine facts from /proc/meminfo, /proc/cpuinfo and the scheduler's affinity mask, and
 * probes the Vulkan loader at run time. The /proc readers read their file again on every call,
 * split it with lines_of and take values with value_after_colon; nothing is cached or shared
 * between calls. Each thread chooser has a pure form taking logical and physical counts and a
 * no-argument form that queries this machine and passes the results in. vulkan_gpu_present loads
 * libvulkan, creates a throwaway instance, lists its devices, then destroys the instance before
 * the library handle is closed.
 */
#include "engine/llama/system_info.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <set>
#include <vector>

#include <vulkan/vulkan.h>

#include "strict_json.h"
#include "text_util.h"

namespace ostrand {
namespace {

// The value after the first colon of a "key : value" line, trimmed.
std::string_view value_after_colon(std::string_view line) {
  // Splitting at the first colon keeps any later colons inside the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return trim_unicode_white_space(line.substr(colon + 1));
}

// The views point into `text`, so the caller must keep it alive. Empty lines are kept ("a\n\nb"
// gives "a", "", "b"), which physical_core_count_in uses as block breaks; a trailing newline adds
// no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::uint64_t total_memory_bytes() {
  const auto meminfo = read_whole_file("/proc/meminfo");
  if (!meminfo) return 0;
  for (std::string_view line : lines_of(*meminfo)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view value = value_after_colon(line);
    std::uint64_t kib = 0;
    std::size_t digits = 0;
    // Only the leading digits are parsed, so the " kB" unit ends the loop: "16384 kB" gives 16384
    // * 1024 = 16777216.
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
      kib = kib * 10 + static_cast<std::uint64_t>(value[digits] - '0');
      ++digits;
    }
    return digits == 0 ? 0 : kib * 1024;
  }
  return 0;
}

std::string cpu_brand() {
  const auto cpuinfo = read_whole_file("/proc/cpuinfo");
  if (!cpuinfo) return {};
  for (std::string_view line : lines_of(*cpuinfo)) {
    // Only the first matching line is used, so the first CPU's brand is returned.
    if (line.starts_with("model name")) return std::string(value_after_colon(line));
  }
  return {};
}

std::optional<std::uint32_t> physical_core_count_in(std::string_view cpuinfo) {
  std::set<std::string> cores;
  std::optional<std::string_view> processor, physical_id, core_id;
  // Two hyperthreads that both report physical id 0 and core id 0 insert the same "0 0" and count
  // once.
  auto end_block = [&] {
    if (physical_id && core_id) {
      cores.insert(std::string(*physical_id) + " " + std::string(*core_id));
    } else if (processor && !processor->empty()) {
      cores.insert(std::string(*processor));
    }
    // The reset keeps one block's fields from mixing into the next.
    processor = physical_id = core_id = std::nullopt;
  };
  for (std::string_view line : lines_of(cpuinfo)) {
    if (trim_unicode_white_space(line).empty()) {
      end_block();
    } else if (line.starts_with("processor")) {
      processor = value_after_colon(line);
    } else if (line.starts_with("physical id")) {
      physical_id = value_after_colon(line);
    } else if (line.starts_with("core id")) {
      core_id = value_after_colon(line);
    }
  }
  // The last block needs no blank line after it to be counted.
  end_block();
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::uint32_t> physical_core_count() {
  const auto cpuinfo = read_whole_file("/proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  return physical_core_count_in(*cpuinfo);
}

std::optional<std::uint32_t> logical_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask, so a restricted affinity yields fewer CPUs than the
  // machine has.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t choose_backend_threads(std::optional<std::uint32_t> logical,
                                     std::optional<std::uint32_t> physical) {
  // Examples: logical 8 with physical 4 gives 4; logical 12 with no physical count gives 6;
  // logical 1 gives 1, which the clamp raises to 2.
  std::uint32_t c = std::max<std::uint32_t>(logical.value_or(4), 1);
  if (physical) {
    c = std::min(c, *physical);
  } else if (c > 3) {
    c /= 2;
  }
  return std::clamp<std::uint32_t>(c, 2, 16);
}

std::uint32_t choose_backend_threads() {
  return choose_backend_threads(logical_cpu_count(), physical_core_count());
}

ThreadCounts batch_thread_counts(std::optional<std::uint32_t> logical,
                                 std::optional<std::uint32_t> physical) {
  const std::uint32_t decode = choose_backend_threads(logical, physical);
  const std::uint32_t cpus = std::max<std::uint32_t>(logical.value_or(4), 1);
  // Logical 8 with physical 4 gives decode 4 and batch min(max(8, 4), 16) = 8; logical 1 gives
  // decode 2 and batch 2.
  return ThreadCounts{std::min<std::uint32_t>(std::max(cpus, decode), 16), decode};
}

ThreadCounts batch_thread_counts() {
  return batch_thread_counts(logical_cpu_count(), physical_core_count());
}

bool vulkan_gpu_present() {
  void* loader = ::dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!loader) return false;
  // The guard closes the library on every return path, and only after destroy_instance has run.
  struct Release {
    void* handle;
    ~Release() { ::dlclose(handle); }
  } release{loader};

  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
      ::dlsym(loader, "vkGetInstanceProcAddr"));
  if (!get_proc) return false;
  // Instance-independent entry points are looked up with a null instance.
  auto create_instance =
      reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
  if (!create_instance) return false;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);  // 4,194,304
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  // A failed creation leaves nothing to destroy.
  if (create_instance(&info, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE) {
    return false;
  }

  auto destroy_instance =
      reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
      get_proc(instance, "vkEnumeratePhysicalDevices"));
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      get_proc(instance, "vkGetPhysicalDeviceProperties"));

  bool found = false;
  if (enumerate && properties) {
    std::vector<VkPhysicalDevice> devices;
    for (;;) {
      // Two-call form: first the device count, then the filled list.
      std::uint32_t count = 0;
      if (enumerate(instance, &count, nullptr) != VK_SUCCESS) {
        devices.clear();
        break;
      }
      devices.resize(count);
      const VkResult result = enumerate(instance, &count, devices.data());
      if (result == VK_INCOMPLETE) continue;  // the list grew in between: ask again
      if (result != VK_SUCCESS) devices.clear();
      // A successful second call can report fewer devices than were allocated, so the list is cut
      // to the returned count.
      devices.resize(result == VK_SUCCESS ? count : 0);
      break;
    }
    for (VkPhysicalDevice device : devices) {
      VkPhysicalDeviceProperties props{};
      properties(device, &props);
      // Devices of CPU type and other types are skipped.
      if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ||
          props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ||
          props.deviceType == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU) {
        found = true;
        break;
      }
    }
  }
  // Without vkDestroyInstance the instance leaks; there is no other way to release it.
  if (destroy_instance) destroy_instance(instance, nullptr);
  return found;
}

}  // namespace ostrand

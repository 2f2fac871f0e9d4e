/*
 * Decides whether a model load runs on the CPU or the Vulkan GPU. choose_backend probes for a GPU,
 * then takes the QZ_BACKEND override, else the choice cached in backend-choice.json under a key
 * built from the machine and the model's size bucket, else benchmarks both back ends with
 * run_backend_benchmark, compares their costs and stores the result. The cache is read whole into
 * a map and rewritten whole, so storing one key keeps the other entries. A choice that completes
 * also rewrites the process-wide flag read by cpu_faster_than_gpu; a cancelled one leaves it
 * unchanged.
 */
#include "engine/llama/backend_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_json.h"
#include "data_dir.h"
#include "engine/llama/batch.h"
#include "llama.h"
#include "private_files.h"
#include "strict_json.h"
#include "text_util.h"

namespace ostrand {
namespace {

// False until a choice completes; then true only when the CPU was measured or cached as faster.
std::atomic<bool> g_cpu_faster_than_gpu{false};

constexpr std::string_view kBenchmarkSentence =
    "The Ostrand runs AI models on your own computer, so your words stay with you. ";
// The prompt is the sentence repeated this often, then cut to at most kBenchmarkMaxTokens; fewer
// than kBenchmarkMinTokens tokens fails the run.
constexpr int kBenchmarkRepeats = 8;
// Used for context, batch and micro-batch size, so the whole prompt decodes in one call; at most
// 64 prompt positions plus 8 decode positions stay below 256.
constexpr std::int32_t kBenchmarkContext = 256;
constexpr std::size_t kBenchmarkMaxTokens = 64;
constexpr std::size_t kBenchmarkMinTokens = 8;
constexpr int kBenchmarkDecodeSteps = 8;
// The GPU run's layer count for offloading; the CPU run asks for 0.
constexpr std::int32_t kAllLayers = 999;
// A GPU up to this much slower than the CPU is still chosen.
constexpr double kGpuTolerance = 1.15;
// The cost of a reply weighs the prefill against this many decoded tokens.
constexpr double kDecodeTokensPerReply = 32.0;
constexpr const char* kNullModelResult = "null result from llama cpp";
constexpr const char* kNullContextResult = "null reference from llama.cpp";

// Fields are looked up by index: 0 choice, 1 gpu, 2 cpu.
constexpr std::array<std::string_view, 3> kEntryFields = {"choice", "gpu", "cpu"};
constexpr std::array<std::string_view, 2> kBenchFields = {"prefillMs", "decodeMs"};


// The lower-case form goes into the cache file, the capitalised one into the benchmark report
// line.
std::string_view backend_json(Backend b) { return b == Backend::Cpu ? "cpu" : "gpu"; }
std::string_view backend_debug(Backend b) { return b == Backend::Cpu ? "Cpu" : "Gpu"; }

// Shortest text that reads back to the same double, ".0" on whole numbers, exponent form
// below 1e-4 and from 1e16 on ("1e-5", "1e16").
std::string debug_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is never written in exponent form, so it prints as "0.0".
  const bool exponent = mag != 0.0 && (mag < 1e-4 || mag >= 1e16);
  // std::to_chars without a precision gives the shortest text that reads back to the same value.
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 exponent ? std::chars_format::scientific
                                          : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (!exponent) {
    // A whole number such as 100 comes out as "100" and becomes "100.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string_view exp = std::string_view(text).substr(e + 1);
  std::string sign;
  if (exp.front() == '-' || exp.front() == '+') {
    if (exp.front() == '-') sign = "-";
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mantissa + "e" + sign + std::string(exp);
}

nlohmann::ordered_json number_json(double v) {
  // JSON has no NaN or infinity, so a non-finite time is written as null; parse_bench then refuses
  // that record, since both fields must be numbers.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

nlohmann::ordered_json bench_json(const std::optional<Bench>& bench) {
  if (!bench) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["prefillMs"] = number_json(bench->prefillMs);
  out["decodeMs"] = number_json(bench->decodeMs);
  return out;
}

nlohmann::ordered_json entry_json(const CacheEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["choice"] = entry.choice ? nlohmann::ordered_json(backend_json(*entry.choice)) : nullptr;
  out["gpu"] = bench_json(entry.gpu);
  out["cpu"] = bench_json(entry.cpu);
  return out;
}

// Arrays count as records as well as objects.
bool is_record(const nlohmann::json& v) { return v.is_object() || v.is_array(); }

// Missing or null is none; anything else must be a valid value or the file is malformed.
std::optional<std::optional<Bench>> parse_bench(const nlohmann::json* value) {
  // The outer optional empty means malformed; an engaged outer holding an empty inner means no
  // bench.
  if (!value || value->is_null()) return std::optional<Bench>{};
  if (!is_record(*value)) return std::nullopt;
  const auto* prefill = record_field(*value, kBenchFields, 0);
  const auto* decode = record_field(*value, kBenchFields, 1);
  if (!prefill || !decode || !prefill->is_number() || !decode->is_number()) return std::nullopt;
  return std::optional<Bench>{Bench{prefill->get<double>(), decode->get<double>()}};
}

std::optional<CacheEntry> parse_entry(const nlohmann::json& value) {
  if (!is_record(value)) return std::nullopt;
  CacheEntry entry;
  const auto* choice = record_field(value, kEntryFields, 0);
  // A missing or null choice leaves none, which cached_backend_choice reports as no cached answer.
  if (choice && !choice->is_null()) {
    if (!choice->is_string()) return std::nullopt;
    const auto& text = choice->get_ref<const std::string&>();
    // Matched exactly, unlike parse_backend_choice, which trims and lower-cases first.
    if (text == "cpu") {
      entry.choice = Backend::Cpu;
    } else if (text == "gpu") {
      entry.choice = Backend::Gpu;
    } else {
      return std::nullopt;
    }
  }
  auto gpu = parse_bench(record_field(value, kEntryFields, 1));
  auto cpu = parse_bench(record_field(value, kEntryFields, 2));
  if (!gpu || !cpu) return std::nullopt;
  entry.gpu = *gpu;
  entry.cpu = *cpu;
  return entry;
}

void report_to_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  // Flushed so each report line appears at once.
  std::fflush(stderr);
}

// These deleters free the stream, model and context on every early return, in reverse order of
// declaration: context first, stream last.
struct StreamClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::expected<std::vector<llama_token>, std::string> tokenize(const llama_vocab* vocab,
                                                              const std::string& text) {
  // First try with a buffer of text size plus 16; a negative result is the token count that was
  // needed, used for a second try.
  std::vector<llama_token> tokens(text.size() + 16);
  std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()),
                                  tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  /*add_special=*/true, /*parse_special=*/true);
  // INT32_MIN is left out because negating it overflows; it falls through to the failure below.
  if (n < 0 && n != std::numeric_limits<std::int32_t>::min()) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                       static_cast<std::int32_t>(tokens.size()), true, true);
  }
  if (n < 0) return std::unexpected(std::string("tokenize failed"));
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// Decodes the given tokens at consecutive positions from `first_pos`, logits for the last
// only, then fetches that row, which waits for the computation.
std::expected<void, std::string> decode_step(llama_context* ctx, TokenBatch& batch,
                                             const llama_token* tokens, std::size_t count,
                                             llama_pos first_pos) {
  // The batch is reused across calls, so earlier tokens must be cleared.
  batch.clear();
  for (std::size_t i = 0; i < count; ++i) {
    auto added = batch.add(tokens[i], first_pos + static_cast<llama_pos>(i), 0, false);
    if (!added) return added;
  }
  batch.request_last_logits_only();
  const std::int32_t rc = llama_decode(ctx, batch.get());
  if (rc != 0) return std::unexpected("llama_decode failed with code " + std::to_string(rc));
  // The row index is the batch's last position, the only one with logits requested.
  if (!llama_get_logits_ith(ctx, batch.size() - 1)) {
    return std::unexpected(std::string("no logits for the last token"));
  }
  return {};
}

}  // namespace

std::optional<Backend> parse_backend_choice(std::optional<std::string_view> value) {
  // Unset or invalid UTF-8 both mean automatic.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string text = ascii_lower(trim_unicode_white_space(*value));
  if (text == "cpu") return Backend::Cpu;
  if (text == "gpu") return Backend::Gpu;
  return std::nullopt;
}

std::string machine_key(std::string_view cpu_brand, std::string_view vk_visible_devices,
                        std::uint64_t total_memory) {
  // The shift floors to whole GiB: 17716740096 bytes (16.5 GiB) gives "16".
  return std::string(cpu_brand) + "|" + std::string(vk_visible_devices) + "|" +
         std::to_string(total_memory >> 30) + "|linux";
}

std::string machine_key() {
  const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES");
  std::string_view devices = visible ? std::string_view(visible) : std::string_view();
  // A value that is not valid UTF-8 counts as unset.
  if (!is_valid_utf8(devices)) devices = {};
  return machine_key(trim_unicode_white_space(cpu_brand()), devices, total_memory_bytes());
}

std::string_view memory_bucket(std::uint64_t model_size) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  // Upper bounds are exclusive: exactly 1 GiB is "1-2g", and a size of 0 is "lt1g".
  if (model_size < GiB) return "lt1g";
  if (model_size < 2 * GiB) return "1-2g";
  if (model_size < 4 * GiB) return "2-4g";
  if (model_size < 8 * GiB) return "4-8g";
  if (model_size < 16 * GiB) return "8-16g";
  return "16g+";
}

std::string cache_key(std::string_view machine, std::uint64_t model_size) {
  return std::string(machine) + "|" + std::string(memory_bucket(model_size));
}

std::map<std::string, CacheEntry> read_backend_cache(const std::filesystem::path& data_dir) {
  return read_json_record_map(data_dir / kBackendChoiceFile, parse_entry);
}

std::optional<Backend> cached_backend_choice(const std::optional<std::filesystem::path>& data_dir,
                                             const std::string& key,
                                             std::optional<Backend> override_choice) {
  if (override_choice) return override_choice;
  // Without a data directory the GPU is taken without benchmarking.
  if (!data_dir) return Backend::Gpu;
  const auto entries = read_backend_cache(*data_dir);
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  // An entry whose choice is none reads like a missing entry, so the caller benchmarks again.
  return it->second.choice;
}

std::expected<void, std::string> store_backend_choice(const std::filesystem::path& data_dir,
                                                      const std::string& key, Backend choice,
                                                      const Bench& gpu, const Bench& cpu) {
  // A missing or malformed file reads as empty, so storing then leaves a file holding only this
  // entry.
  auto entries = read_backend_cache(data_dir);
  entries[key] = CacheEntry{choice, gpu, cpu};
  // std::map iterates in ascending key order and ordered_json keeps insertion order, so the file
  // lists keys sorted.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [k, entry] : entries) doc[k] = entry_json(entry);  // ascending key order
  auto written =
      write_json_atomic(data_dir / kBackendChoiceFile, doc, JsonLayout::pretty, TempName::qz_prefix);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::string bench_debug_text(const Bench& bench) {
  return "Bench { prefill_ms: " + debug_number(bench.prefillMs) +
         ", decode_ms: " + debug_number(bench.decodeMs) + " }";
}

std::expected<Bench, std::string> run_backend_benchmark(int fd, std::uint32_t threads,
                                                        Backend backend) {
  // The CPU run gets an empty, null-terminated device list; static so the array outlives the load
  // that reads it.
  static ggml_backend_dev_t no_devices[1] = {nullptr};
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = backend == Backend::Gpu ? kAllLayers : 0;
  if (backend == Backend::Cpu) mp.devices = no_devices;

  // The duplicate shares the original's file offset, so it is moved back to the start before
  // reading.
  const int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(system_error_text(errno));
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(system_error_text(err));
  }
  std::unique_ptr<FILE, StreamClose> stream(::fdopen(copy, "rb"));
  if (!stream) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(system_error_text(err));
  }
  std::unique_ptr<llama_model, ModelFree> model(
      llama_model_load_from_file_ptr(stream.get(), mp));
  if (!model) return std::unexpected(std::string(kNullModelResult));

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = kBenchmarkContext;
  cp.n_batch = kBenchmarkContext;
  cp.n_ubatch = kBenchmarkContext;
  cp.n_threads = static_cast<std::int32_t>(threads);
  cp.n_threads_batch = static_cast<std::int32_t>(threads);
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model.get(), cp));
  if (!ctx) return std::unexpected(std::string(kNullContextResult));

  std::string prompt;
  for (int i = 0; i < kBenchmarkRepeats; ++i) prompt += kBenchmarkSentence;
  auto tokens = tokenize(llama_model_get_vocab(model.get()), prompt);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->size() > kBenchmarkMaxTokens) tokens->resize(kBenchmarkMaxTokens);
  if (tokens->size() < kBenchmarkMinTokens) {
    return std::unexpected(std::string(kBenchmarkPromptTooShort));
  }
  const std::size_t n = tokens->size();

  TokenBatch batch(kBenchmarkContext);
  // One warm-up token, then the memory is cleared, so the timed prefill starts at position 0 with
  // an empty cache and first-call setup is not timed.
  if (auto warm = decode_step(ctx.get(), batch, tokens->data(), 1, 0); !warm) {
    return std::unexpected(warm.error());
  }
  llama_memory_clear(llama_get_memory(ctx.get()), true);

  Bench bench;
  auto start = std::chrono::steady_clock::now();
  if (auto prefill = decode_step(ctx.get(), batch, tokens->data(), n, 0); !prefill) {
    return std::unexpected(prefill.error());
  }
  bench.prefillMs = elapsed_ms(start);

  // The same token is fed at positions n to n+7 instead of a sampled one, so each step is a plain
  // single-token decode.
  const llama_token last = tokens->back();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBenchmarkDecodeSteps; ++i) {
    auto step = decode_step(ctx.get(), batch, &last, 1, static_cast<llama_pos>(n) + i);
    if (!step) return std::unexpected(step.error());
  }
  // Mean of one step: the total divided by 8.
  bench.decodeMs = elapsed_ms(start) * (1.0 / kBenchmarkDecodeSteps);
  return bench;
}

std::optional<BackendChoice> choose_backend(int fd, const std::atomic<bool>& cancel) {
  BackendChoiceInputs inputs;
  inputs.data_dir = registered_data_dir();
  return choose_backend(fd, cancel, inputs);
}

std::optional<BackendChoice> choose_backend(int fd, const std::atomic<bool>& cancel,
                                            const BackendChoiceInputs& inputs) {
  BackendChoice result;
  result.threads = inputs.threads;
  // Without a report callback, lines go to standard error.
  const auto report = inputs.report ? inputs.report : report_to_stderr;

  // Without a GPU nothing is read, benchmarked or stored, and the result stays on the CPU with the
  // flag false.
  if (!inputs.gpu_present()) {
    g_cpu_faster_than_gpu.store(false);
    return result;
  }
  result.gpu_present = true;

  const char* env = std::getenv("QZ_BACKEND");
  const std::optional<Backend> forced =
      parse_backend_choice(env ? std::optional<std::string_view>(env) : std::nullopt);
  struct stat st {};
  // A failed fstat or an empty file gives size 0, which falls into the "lt1g" bucket.
  const std::uint64_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::string key = cache_key(inputs.machine(), size);

  Backend choice = Backend::Gpu;
  bool cpu_measured_faster = false;
  // Order: the QZ_BACKEND override, then the data-directory rule and cache in
  // cached_backend_choice, then the benchmark.
  if (const auto known = cached_backend_choice(inputs.data_dir, key, forced)) {
    choice = *known;
    // Only a cached answer (no override, a data directory) says the CPU measured faster.
    cpu_measured_faster = !forced && inputs.data_dir && choice == Backend::Cpu;
  } else {
    // The CPU runs first; a cancel during it skips the GPU run. Both runs use the decode thread
    // count.
    const auto cpu = inputs.benchmark(fd, result.threads.decode, Backend::Cpu);
    if (cancel.load()) return std::nullopt;
    const auto gpu = inputs.benchmark(fd, result.threads.decode, Backend::Gpu);
    // If one run fails the other back end is taken and nothing is stored, so the next load
    // benchmarks again; the flag stays false even when the GPU failed and the CPU is chosen.
    if (!cpu) {
      report("backend benchmark: cpu failed: " + cpu.error() + "\n");
      choice = Backend::Gpu;
    } else if (!gpu) {
      report("backend benchmark: gpu failed: " + gpu.error() + "\n");
      choice = Backend::Cpu;
    } else {
      // Worked example: gpu 100 ms prefill and 10 ms decode costs 100 + 32 × 10 = 420; cpu 150 and
      // 8 costs 406; 420 ≤ 1.15 × 406 = 466.9, so Gpu. A non-finite GPU cost picks Cpu, while a
      // NaN CPU cost makes the comparison false and picks Gpu.
      const double gpu_cost = gpu->prefillMs + kDecodeTokensPerReply * gpu->decodeMs;
      const double cpu_cost = cpu->prefillMs + kDecodeTokensPerReply * cpu->decodeMs;
      choice = !std::isfinite(gpu_cost) || gpu_cost > kGpuTolerance * cpu_cost ? Backend::Cpu
                                                                                : Backend::Gpu;
      report("backend benchmark: gpu " + bench_debug_text(*gpu) + " cpu " +
             bench_debug_text(*cpu) + " -> " + std::string(backend_debug(choice)) + "\n");
      if (inputs.data_dir) {
        (void)store_backend_choice(*inputs.data_dir, key, choice, *gpu, *cpu);
      }
      cpu_measured_faster = choice == Backend::Cpu;
    }
  }
  // A cancel that came during the GPU run or after the choice ends the load here; the cache may
  // already have been written, but the flag is not touched.
  if (cancel.load()) return std::nullopt;
  g_cpu_faster_than_gpu.store(cpu_measured_faster);
  result.gpu = choice == Backend::Gpu;
  return result;
}

bool cpu_faster_than_gpu() { return g_cpu_faster_than_gpu.load(); }

}  // namespace ostrand

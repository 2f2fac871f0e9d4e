// Run reports: after a long enough reply, a small summary of how a checked library model ran
// on this machine (speed, first-text time, memory, quantisation, offload; never prompt or
// reply text) is queued in the outbox from a thread of its own. Nothing happens until a
// run-report context is configured, which the command line never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrand {

struct ProvenFitContext {
  std::string data_dir;
  std::string chip;
  std::string hardware_class;  // "apple_silicon" counts every run as fully offloaded
  std::string operating_system;
  std::uint32_t ram_gb = 0;
  std::uint32_t gpu_vram_gb = 0;
  bool enabled = false;
};

// Sets the process-wide run-report context (first call only); the command line never calls it.
void configure_proven_fit_context(ProvenFitContext context);
// A copy of the context when one is configured and enabled.
std::optional<ProvenFitContext> proven_fit_context();
bool proven_fit_configured();

struct RunReportInput {
  std::string load_id;
  std::string file_name;
  std::optional<std::string> expected_sha256;
  std::string runtime = "llama.cpp";
  std::string failure_kind = "none";
  double decode_rate = 0;            // tokens per second
  std::uint64_t first_text_ms = 0;   // 0 when there was no first text
  std::uint64_t process_memory = 0;  // bytes; 0 lets the report measure it
  std::uint32_t context_size = 0;
  bool full_offload = false;
  bool any_offload = false;
  bool success = true;
};

// Replies shorter than this make no report.
inline constexpr std::uint64_t kRunReportMinTokens = 16;

// Starts a detached thread named "proven-fit" that builds and queues the report; drops the
// input when no context is configured or no thread can be started.
void spawn_proven_fit_report(RunReportInput input);
// The thread body; runs on the caller's thread when called directly.
void proven_fit_report_main(RunReportInput input);

// The report object without the random run id, the day and the measured memory, for tests:
// none when the figures make no report.
std::optional<nlohmann::json> build_run_report(const RunReportInput& input,
                                               const ProvenFitContext& context,
                                               std::string_view day, std::string_view run_id);

void keep_name_chars(std::string& out, std::string_view text, std::size_t limit);
bool is_quant_label(std::string_view text);
std::string quant_from_file_name(std::string_view file_name);
std::uint64_t unix_seconds_now();
std::string utc_day_text(std::uint64_t unix_seconds);

}  // namespace ostrand

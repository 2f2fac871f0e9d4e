/*
 * Builds one run report for a finished reply and queues it in the outbox on a detached thread.
 * spawn_proven_fit_report starts the thread only when a context is configured and enabled, and the
 * thread body then runs proven_fit_report_main. That function checks that the library lists the
 * model as checked with the same digest, builds the report with build_run_report and then, holding
 * outbox_lock, reads the outbox, rotates its key, enqueues the report and writes the outbox back.
 * The process-wide context is set at most once under g_context_lock, and every reader gets a copy
 * of it.
 */
#include "proven_fit/run_report.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "atomic_json.h"
#include "proven_fit/library.h"
#include "proven_fit/outbox.h"
#include "text_util.h"

namespace ostrand {
namespace {

constexpr std::string_view kProgramVersion = "0.2.113";
// Upper bound for ttft_ms, ten minutes; longer first-text times are reported as this value.
constexpr std::uint64_t kMaxTtftMs = 600000;
// Upper bound for tps_x10, the decode rate times ten, so 3000 tokens per second.
constexpr double kMaxTpsX10 = 30000;

std::mutex g_context_lock;
std::optional<ProvenFitContext> g_context;  // guarded by g_context_lock; set at most once

// getrandom may return fewer bytes than asked, so the loop keeps asking until `size` bytes are
// filled. An interrupted call is retried, and any other error makes the whole fill fail.
bool fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Accepts only lower-case digits, so callers lower-case the text first; build_run_report does this
// before checking.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Passes the id through only when it is 3 to 200 characters long, starts with "hf-" and uses only
// lower-case letters, digits, '.', '_' and '-'. An upper-case letter, for example, turns the whole
// id into "unknown".
std::string artifact_id_of(std::string_view load_id) {
  if (load_id.size() < 3 || load_id.size() > 200 || !load_id.starts_with("hf-")) return "unknown";
  for (char c : load_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return "unknown";
  }
  return std::string(load_id);
}

// Rounds up to the next listed size: 5000 gives 8192 and 0 gives 2048. Anything above 131072 is
// also reported as 131072.
std::uint32_t ctx_bucket(std::uint32_t context_size) {
  for (std::uint32_t bucket : {2048u, 4096u, 8192u, 16384u, 32768u, 65536u, 131072u}) {
    if (context_size <= bucket) return bucket;
  }
  return 131072;
}

// Resident memory of this process in bytes; 0 when it cannot be read.
std::uint64_t resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // The first field of statm is the total size and the second is the resident page count, which is
  // scaled by the page size.
  if (!(statm >> size >> resident)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

// REQUIRES input.expected_sha256 to hold a value, because it is dereferenced. A row qualifies when
// its id matches and it is either checked and app-managed or its import check matched. Its
// expected_sha256 is preferred over its sha256, and digests compare without regard to ASCII case.
bool library_lists_checked_model(const Library& library, const RunReportInput& input) {
  for (const auto& row : library.models) {
    if (row.id != input.load_id) continue;
    bool checked = (row.checked && row.app_managed) || row.import_check == "matched";
    if (!checked) continue;
    const auto& digest = row.expected_sha256 ? row.expected_sha256 : row.sha256;
    if (digest && equal_ignoring_ascii_case(*digest, *input.expected_sha256)) return true;
  }
  return false;
}

// Splits on every '-' and '.' and keeps empty pieces, so "a--b" gives "a", "", "b" and an empty
// stem gives one empty piece.
std::vector<std::string> split_pieces(std::string_view stem) {
  std::vector<std::string> pieces(1);
  for (char c : stem) {
    if (c == '-' || c == '.') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

}  // namespace

// Only the first call takes effect, even when the context it sets is disabled; every later call is
// ignored.
void configure_proven_fit_context(ProvenFitContext context) {
  std::scoped_lock lock(g_context_lock);
  if (g_context) return;
  g_context = std::move(context);
}

std::optional<ProvenFitContext> proven_fit_context() {
  std::scoped_lock lock(g_context_lock);
  if (!g_context || !g_context->enabled) return std::nullopt;
  return g_context;
}

bool proven_fit_configured() { return proven_fit_context().has_value(); }

// Appends to `out` without clearing it. Disallowed characters are skipped and do not count towards
// `limit`.
void keep_name_chars(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t kept = 0;
  for (char c : text) {
    if (kept >= limit) break;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) continue;
    out.push_back(c);
    ++kept;
  }
}

// Accepts F16, BF16 and F32, or Q/IQ followed by a run of digits and then underscore-separated
// suffixes from kSuffixes, all within 12 characters. "Q4_K_M" passes; "Q4_" fails because its
// empty last part is not a known suffix.
bool is_quant_label(std::string_view t) {
  if (t == "F16" || t == "BF16" || t == "F32") return true;
  std::string_view rest;
  if (t.size() >= 2 && t.starts_with("IQ")) {
    rest = t.substr(2);
  } else if (t.starts_with("Q")) {
    rest = t.substr(1);
  } else {
    return false;
  }
  if (rest.empty() || t.size() > 12 || rest[0] < '0' || rest[0] > '9') return false;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t cut = rest.find('_', start);
    std::string_view part = rest.substr(start, cut == std::string_view::npos ? cut : cut - start);
    if (first) {
      if (part.empty()) return false;
      for (char c : part) {
        if (c < '0' || c > '9') return false;
      }
      first = false;
    } else {
      static constexpr std::string_view kSuffixes[] = {"0", "1", "K", "L", "M",
                                                       "S", "XS", "NL", "XXS"};
      bool known = false;
      for (auto s : kSuffixes) known |= part == s;
      if (!known) return false;
    }
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

// Drops any directory and every trailing ".gguf", then tries windows of three consecutive pieces
// from the end, joined with '_' and upper-cased. For "mistral-7b-q4-k-m.gguf" the last window
// gives "Q4_K_M". If no window gives a label, each single piece is tried, so "model-Q4_K_M.gguf"
// also yields "Q4_K_M".
std::string quant_from_file_name(std::string_view file_name) {
  std::string_view name = file_name;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  while (name.ends_with(".gguf")) name.remove_suffix(5);
  auto pieces = split_pieces(name);
  if (pieces.size() >= 3) {
    for (std::size_t n = pieces.size(); n >= 3; --n) {
      std::string candidate = ascii_upper(pieces[n - 3] + "_" + pieces[n - 2] + "_" + pieces[n - 1]);
      bool quant_like = candidate.starts_with("Q") ||
                        (candidate.size() > 1 && candidate.starts_with("IQ"));
      if (!quant_like) continue;
      // Keep the parts before the first empty one.
      std::string label;
      std::size_t start = 0;
      for (;;) {
        std::size_t cut = candidate.find('_', start);
        std::string part = candidate.substr(start, cut == std::string::npos ? cut : cut - start);
        if (part.empty()) break;
        if (!label.empty()) label += "_";
        label += part;
        if (cut == std::string::npos) break;
        start = cut + 1;
      }
      // A piece may itself hold underscores, so a window can have more than three parts; the check
      // is on the truncated label.
      if (is_quant_label(label)) return label;
    }
  }
  for (const auto& piece : pieces) {
    std::string upper = ascii_upper(piece);
    if (is_quant_label(upper)) return upper;
  }
  return "unknown";
}

std::uint64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 reads as 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string utc_day_text(std::uint64_t unix_seconds) {
  // The date part of the UTC time text of the whole day.
  std::string text = utc_text_from_unix_seconds(unix_seconds / 86400 * 86400);
  return text.substr(0, text.find('T'));
}

// Returns none unless the digest is 64 hex digits after lower-casing. A success also needs a
// positive, finite decode rate and a nonzero first-text time. A failure needs one of the four
// listed kinds and reports tps_x10 as 0.
std::optional<nlohmann::json> build_run_report(const RunReportInput& input,
                                               const ProvenFitContext& context,
                                               std::string_view day, std::string_view run_id) {
  if (!input.expected_sha256) return std::nullopt;
  std::string sha = ascii_lower(*input.expected_sha256);
  if (!is_lower_hex_64(sha)) return std::nullopt;

  std::string offload = "cpu";
  if (context.hardware_class == "apple_silicon" || input.full_offload) {
    offload = "full";
  } else if (input.any_offload) {
    offload = "partial";
  }

  std::string outcome;
  std::string failure;
  std::uint64_t tps_x10 = 0;
  if (input.success) {
    if (!(input.decode_rate > 0) || !std::isfinite(input.decode_rate) || input.first_text_ms == 0) {
      return std::nullopt;
    }
    outcome = "ok";
    failure = "none";
    // 12.34 tokens per second gives 123, and any positive rate is reported as at least 1.
    double scaled = std::round(input.decode_rate * 10);
    tps_x10 = static_cast<std::uint64_t>(std::clamp(scaled, 1.0, kMaxTpsX10));
  } else {
    const auto& kind = input.failure_kind;
    if (kind != "oom" && kind != "load" && kind != "crash" && kind != "no_tokens") {
      return std::nullopt;
    }
    outcome = "failed";
    failure = kind;
  }

  // Widening before the addition keeps the sum from wrapping in 32 bits. For 16 GB RAM and 8 GB
  // VRAM the cap is 24576 MB.
  const std::uint64_t memory_cap =
      (static_cast<std::uint64_t>(context.ram_gb) + context.gpu_vram_gb) * 1024;
  std::string version;
  keep_name_chars(version, kProgramVersion, 32);
  if (version.empty()) version = "0";

  // nlohmann::json keeps object members in a std::map, so the keys print in byte order whatever
  // order they are set in.
  nlohmann::json report = nlohmann::json::object();
  report["artifact_id"] = artifact_id_of(input.load_id);
  report["chip"] = context.chip;
  report["ctx_bucket"] = ctx_bucket(input.context_size);
  report["day"] = std::string(day);
  report["failure"] = failure;
  report["gpu_vram_gb"] = context.gpu_vram_gb;
  report["hw_class"] = context.hardware_class;
  report["offload"] = offload;
  report["os"] = context.operating_system;
  report["outcome"] = outcome;
  // Bytes become whole MiB, rounded down, and are capped at the machine's memory.
  report["peak_mem_mb"] = std::min(input.process_memory / 1048576, memory_cap);
  report["quant"] = quant_from_file_name(input.file_name);
  report["ram_gb"] = context.ram_gb;
  report["run_id"] = std::string(run_id);
  report["runtime"] = input.runtime;
  report["runtime_version"] = version;
  report["sha256"] = sha;
  report["tps_x10"] = tps_x10;
  report["ttft_ms"] = std::min(input.first_text_ms, kMaxTtftMs);
  return report;
}

void proven_fit_report_main(RunReportInput input) {
  // A zero memory figure is replaced by this process's resident memory, measured here on the
  // report thread.
  if (input.process_memory == 0) input.process_memory = resident_memory_bytes();
  auto context = proven_fit_context();
  if (!context || !input.expected_sha256) return;
  {
    // The library goes out of scope before the outbox lock is taken.
    auto library = read_library(context->data_dir);
    if (!library || !library_lists_checked_model(*library, input)) return;
  }
  std::string day = utc_day_text(unix_seconds_now());
  std::uint8_t id_bytes[16];
  if (!fill_random(id_bytes, sizeof id_bytes)) return;
  // The 16 random bytes become the lower-hex run id, and without randomness there is no report.
  auto report = build_run_report(input, *context, day, lower_hex(id_bytes, sizeof id_bytes));
  if (!report) return;

  // The lock covers the read, rotation, enqueue and write, so two report threads cannot overwrite
  // each other's queue.
  std::scoped_lock lock(outbox_lock());
  auto current = proven_fit_context();
  if (!current) return;
  Outbox outbox = read_outbox(current->data_dir);
  std::array<std::uint8_t, 32> seed{};
  // A fresh seed is drawn on every report but kept only when rotate_outbox_key finds the old one
  // stale.
  if (!fill_random(seed.data(), seed.size())) return;
  rotate_outbox_key(outbox, day, seed);
  if (enqueue_run_report(outbox, std::move(*report), day)) {
    (void)write_outbox(current->data_dir, outbox);  // best effort; the next report rewrites it
  }
}

// Checking first avoids starting a thread that would find no context. std::thread throws
// system_error when it cannot start, and detaching means the caller never waits for the report.
void spawn_proven_fit_report(RunReportInput input) {
  if (!proven_fit_configured()) return;
  try {
    std::thread thread([input = std::move(input)]() mutable {
      ::pthread_setname_np(::pthread_self(), "proven-fit");
      proven_fit_report_main(std::move(input));
    });
    thread.detach();
  } catch (const std::system_error&) {
    // No thread, no report.
  }
}

}  // namespace ostrand

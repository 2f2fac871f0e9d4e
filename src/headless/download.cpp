// The download road: ask the service for the artifact's download plan (again while its
// readiness is undecided), choose the file, hand it to the download manager, watch the job
// until it is ready, check the file once more and print the result.
#include "headless/download.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "catalog/catalog.h"
#include "download/create.h"
#include "download/table_lock.h"
#include "headless/output.h"
#include "headless/roads.h"
#include "labels/labels.h"
#include "net/endpoints.h"
#include "strict_json.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

// The plan as the strict reader gives it, so that the catalog's readers take it without a copy.
using Json = nlohmann::json;

constexpr int kMaxRechecks = 3;
constexpr std::chrono::seconds kRecheckStep{5};
// Counted from the command's start; exactly this long is not yet too long.
constexpr std::chrono::seconds kDownloadTimeLimit{1200};
constexpr std::chrono::milliseconds kJobPollInterval{100};
// How long a stopped job's task is given to save its pause before the command ends anyway; its
// task looks at the pause flag every 100 ms.
constexpr std::chrono::seconds kStopGrace{2};

constexpr std::string_view kCheckUnavailableCode = "DOWNLOAD_CHECK_UNAVAILABLE";
constexpr std::string_view kServeStaleCode = "SERVE_CHECK_STALE";
constexpr std::string_view kNoReasonText = "the server gave no reason";
// A failed save's notice: this prefix, why the save failed, this suffix.
constexpr std::string_view kSaveFailedPrefix = "ostrand-desktop: could not save downloads.json: ";
constexpr std::string_view kSaveFailedSuffix = "; an interrupted download may not resume";

constexpr std::array<std::string_view, 4> kCanonicalUnavailableReasons = {
    "canonical-snapshot-unavailable", "search-primary-unavailable",
    "canonical-state-budget-exhausted", "canonical-state-temporarily-unavailable"};
constexpr std::string_view kCanonicalUnavailableScope = "canonical-postgres-snapshot-unavailable";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool canonical_state_unavailable(const Json& answer) {
  const Json* canonical = member(answer, "canonicalState");
  if (canonical == nullptr) return false;
  for (std::string_view key : {"reason", "executionAuthorityReason"}) {
    const std::string* text = text_member(*canonical, key);
    if (text == nullptr) continue;
    for (std::string_view unavailable : kCanonicalUnavailableReasons) {
      if (*text == unavailable) return true;
    }
  }
  const std::string* scope = text_member(*canonical, "scope");
  return scope != nullptr && *scope == kCanonicalUnavailableScope;
}

// The texts of serve's "reasonCodes" when it holds any; else those of the answer's own.
std::vector<std::string> reason_codes_of(const Json& serve, const Json& answer) {
  if (const Json* codes = member(serve, "reasonCodes"); codes != nullptr && codes->is_array()) {
    std::vector<std::string> texts = collect_catalog_files(*codes);
    if (!texts.empty()) return texts;
  }
  if (const Json* codes = member(answer, "reasonCodes"); codes != nullptr && codes->is_array()) {
    return collect_catalog_files(*codes);
  }
  return {};
}

bool is_gguf_format(std::string_view format) { return ascii_lower(format) == "gguf"; }

// Appends the code point in the debug form's escape: "\u{" lower-case hex "}".
void append_unicode_escape(std::string& out, std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

class NoopJobListener final : public JobListener {
 public:
  void job_changed(const Job&) override {}
};

// Stops a job that outlived the time limit. Only a queued job is paused here; a working
// job's task sees the pause flag and pauses itself, which it is given up to kStopGrace to do:
// the process ends with the command, and downloads.json must not be left saying that the job
// still works. The cancel flag stays down, so the partial file is kept.
void stop_at_time_limit(const DownloadManager& manager, std::string_view id,
                        const DownloadWaits& waits) {
  job_control(manager, id)->pause.store(true);
  auto job = find_job(manager, id);
  if (job && job->state == JobState::queued) set_job_state(manager, id, JobState::paused);
  const auto give_up = waits.now() + kStopGrace;
  for (;;) {
    job = find_job(manager, id);
    if (!job || !is_waiting_state(job->state) || waits.now() >= give_up) return;
    waits.poll_sleep(kJobPollInterval);
  }
}

}  // namespace

std::shared_ptr<JobListener> new_noop_job_listener() { return std::make_shared<NoopJobListener>(); }

std::expected<Job, std::string> wait_for_ready_job(const DownloadManager& manager,
                                                   std::string_view id,
                                                   std::chrono::steady_clock::time_point start,
                                                   const DownloadWaits& waits) {
  bool save_failure_told = false;
  for (;;) {
    auto job = find_job(manager, id);
    // Read after the job: a change that the job shows has had its save by then.
    if (auto why = last_save_error(manager); why && !save_failure_told) {
      waits.notice(std::string(kSaveFailedPrefix) + *why + std::string(kSaveFailedSuffix));
      save_failure_told = true;
    }
    if (!job) return std::unexpected("download disappeared");
    if (job->state == JobState::ready) return *job;
    if (!is_waiting_state(job->state)) {
      return std::unexpected("download " + std::string(job_state_debug_name(job->state)) + ": " +
                             fail_reason_debug_text(job->fail_reason));
    }
    if (waits.now() - start > kDownloadTimeLimit) {
      stop_at_time_limit(manager, id, waits);
      return std::unexpected(kDownloadTimedOut);
    }
    waits.poll_sleep(kJobPollInterval);
  }
}

std::expected<std::string, std::string> verified_result_line(
    const Job& job, std::string_view expected_sha256, std::chrono::steady_clock::time_point start,
    const DownloadWaits& waits) {
  const CheckResult check = verify_model_sha256(job.final_path, expected_sha256);
  if (check.verdict != CheckVerdict::matched || !check.actual_sha256) {
    return std::unexpected("final model failed SHA-256 verification");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(waits.now() - start);
  return download_result_line(check.bytes_hashed, static_cast<std::uint64_t>(elapsed.count()),
                              job.final_path, *check.actual_sha256);
}

DownloadWaits DownloadWaits::real() {
  DownloadWaits waits;
  waits.recheck_sleep = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
  waits.poll_sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  waits.now = [] { return std::chrono::steady_clock::now(); };
  waits.notice = print_diagnostic_line;
  return waits;
}

std::string download_plan_url(std::string_view base, std::string_view artifact_id) {
  std::string url(base);
  url += kArtifactsPathPrefix;
  url += percent_encode_query(artifact_id);
  url += kDownloadPlanPathSuffix;
  return url;
}

std::expected<DownloadPlan, std::string> read_download_plan(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& answer = *parsed;
  static const Json kAbsent;
  const Json* serve_member = member(answer, "serve");
  const Json& serve = serve_member != nullptr ? *serve_member : kAbsent;

  DownloadPlan plan;
  if (!serve.is_object() || readiness_uncertain(answer) || readiness_uncertain(serve) ||
      canonical_state_unavailable(answer)) {
    plan.readiness = Readiness::unknown;
    plan.uncertain = true;
  } else {
    plan.readiness = download_readiness(serve, answer, false);
  }

  plan.reason_codes = reason_codes_of(serve, answer);
  if (plan.readiness == Readiness::unknown) {
    if (serve_verdict_stale(answer)) plan.reason_codes.emplace_back(kServeStaleCode);
    if (plan.uncertain && plan.reason_codes.empty()) {
      plan.reason_codes.emplace_back(kCheckUnavailableCode);
    }
  }

  if (const Json* files = member(answer, "files"); files != nullptr && files->is_array()) {
    for (const Json& item : *files) {
      auto file = catalog_file_from_json(plan.readiness == Readiness::ready, item);
      if (file) plan.files.push_back(std::move(*file));
    }
  }
  if (plan.readiness == Readiness::ready &&
      std::none_of(plan.files.begin(), plan.files.end(),
                   [](const CatalogFile& file) { return file.download_url.has_value(); })) {
    plan.reason_codes.emplace_back(kCheckUnavailableCode);
    plan.readiness = Readiness::unknown;
  }

  if (const Json* artifact = member(answer, "artifact"); artifact != nullptr && artifact->is_object()) {
    plan.license_label = row_license_label(*artifact);
  }
  if (const std::string* reason = text_member(answer, "reason")) plan.reason = *reason;
  if (const std::string* text = text_member(answer, "serveExplanation")) {
    plan.serve_explanation = *text;
  }
  return plan;
}

std::string not_downloadable_text(const DownloadPlan& plan) {
  std::string reasons;
  if (!plan.reason_codes.empty()) {
    for (std::size_t i = 0; i < plan.reason_codes.size(); ++i) {
      if (i > 0) reasons += ", ";
      reasons += plan.reason_codes[i];
    }
  } else if (!plan.reason.empty()) {
    reasons = plan.reason;
  } else if (!plan.serve_explanation.empty()) {
    reasons = plan.serve_explanation;
  } else {
    reasons = kNoReasonText;
  }
  if (plan.readiness == Readiness::unknown) {
    return "download readiness unknown (server busy, stale or degraded): " + reasons +
           "; try again later";
  }
  return "download not ready (" + std::string(readiness_name(plan.readiness)) + "): " + reasons;
}

std::expected<DownloadPlan, std::string> fetch_downloadable_plan(const NetContext& context,
                                                                 std::string_view artifact_id,
                                                                 const DownloadWaits& waits) {
  const std::string url = download_plan_url(service_base_url(), artifact_id);
  for (int rechecks = 0;;) {
    auto body = get_with_busy_retries(context, url, EgressKind::serve_check, artifact_id,
                                      waits.busy_sleep);
    if (!body) return std::unexpected(body.error().display());
    auto plan = read_download_plan(*body);
    if (!plan) return std::unexpected(plan.error());
    if (plan->readiness == Readiness::unknown && rechecks < kMaxRechecks) {
      ++rechecks;
      waits.notice("download readiness unknown; checking again (" + std::to_string(rechecks) +
                   "/3)");
      waits.recheck_sleep(rechecks * kRecheckStep);
      continue;
    }
    if (!plan->downloadable()) return std::unexpected(not_downloadable_text(*plan));
    return plan;
  }
}

std::expected<CatalogFile, std::string> choose_plan_file(
    const DownloadPlan& plan, const std::optional<std::string>& exact_file) {
  const CatalogFile* chosen = nullptr;
  if (exact_file) {
    auto it = std::find_if(plan.files.begin(), plan.files.end(),
                           [&](const CatalogFile& file) { return file.path == *exact_file; });
    if (it != plan.files.end()) chosen = &*it;
  } else {
    chosen = pick_gguf_file(plan.files);
  }
  if (chosen == nullptr) return std::unexpected("GGUF file not found in download plan");
  if (!is_gguf_format(chosen->format)) return std::unexpected("expected a GGUF model");
  // A digest that cannot be compared with anything counts as none: fetching the whole file
  // would only end in a failed check.
  if (!chosen->sha256 || !normalize_expected_sha256(*chosen->sha256)) {
    return std::unexpected("no published SHA-256");
  }
  return *chosen;
}

std::string fail_reason_debug_text(const std::optional<std::string>& reason) {
  if (!reason) return "None";
  std::string out = "Some(\"";
  const std::string text = utf8_lossy(*reason);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_unicode_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The C1 controls U+0080 to U+009F.
      append_unicode_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\")";
  return out;
}

std::string download_result_line(std::uint64_t bytes, std::uint64_t elapsed_ms,
                                 std::string_view path, std::string_view sha256) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["bytes"] = bytes;
  document["elapsedMs"] = elapsed_ms;
  document["path"] = std::string(path);
  document["sha256"] = std::string(sha256);
  document["verified"] = true;
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> run_download(const DownloadCommand& command,
                                              const CommandContext& context) {
  const DownloadWaits waits = DownloadWaits::real();
  auto plan = fetch_downloadable_plan(context.net, command.artifact_id, waits);
  if (!plan) return std::unexpected(plan.error());
  auto file = choose_plan_file(*plan, command.exact_file);
  if (!file) return std::unexpected(file.error());

  // One download command at a time per data directory: a job that an earlier process left
  // working or queued is served by nobody once the lock is ours, so it is paused and can be
  // taken up again. Without the lock no job could be trusted to be served, so a lock file
  // that cannot be used ends the command before anything is changed.
  const std::filesystem::path downloads_json = context.data_dir / "downloads.json";
  auto locked = lock_download_table(downloads_json, context.start + kDownloadTimeLimit);
  if (!locked) return std::unexpected(locked.error());
  DownloadManager manager = open_download_manager(context.net, downloads_json,
                                                  context.data_dir / "models",
                                                  new_noop_job_listener());
  pause_stale_jobs(manager);
  if (!file->download_url) return std::unexpected("no ready download URL");

  JobRequest request;
  request.bytes_total = file->size_bytes;
  request.program_id = command.artifact_id;
  request.name = command.artifact_id;
  request.file_name = file->path;
  request.url = *file->download_url;
  request.expected_sha256 = file->sha256;
  request.license_label = plan->license_label;
  request.scan_flagged = file->scan_flagged;
  const CliJob cli_job = resume_or_create_cli_job(manager, request);

  auto job = wait_for_ready_job(manager, cli_job.job.id, context.start, waits);
  if (!job) return std::unexpected(job.error());
  auto line = verified_result_line(*job, *file->sha256, context.start, waits);
  if (!line) return std::unexpected(line.error());
  return print_result_line(*line);
}

}  // namespace ostrand

// The download road's steps that tests drive one by one: reading the download plan, the
// readiness rechecks, the choice of the file and the texts of its refusals.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/busy_retries.h"
#include "catalog/catalog.h"
#include "download/manager.h"
#include "net/net_context.h"

namespace ostrand {

// The waits and the clock of the download road. The defaults sleep for real and read the
// monotonic clock; tests pass ones that record the waits and move a clock of their own.
struct DownloadWaits {
  // Before each readiness recheck: 5, 10, then 15 seconds.
  std::function<void(std::chrono::seconds)> recheck_sleep;
  // Between two busy answers of one plan request (empty: get_with_busy_retries sleeps).
  BusySleeper busy_sleep;
  // Between two looks at the job.
  std::function<void(std::chrono::milliseconds)> poll_sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Writes one line (without its newline) on standard error: a recheck, or a failed save.
  std::function<void(std::string_view)> notice;

  static DownloadWaits real();
};

// What the road reads from one download-plan answer.
struct DownloadPlan {
  Readiness readiness = Readiness::unknown;
  bool uncertain = false;  // unknown because the answer said so or could not be judged
  std::vector<std::string> reason_codes;
  std::vector<CatalogFile> files;
  std::optional<std::string> license_label;
  std::string reason;             // top-level "reason" when it is a text
  std::string serve_explanation;  // top-level "serveExplanation" when it is a text

  bool downloadable() const { return readiness == Readiness::ready; }
};

// "{base}/api/v1/artifacts/{id, percent-encoded}/download-plan".
std::string download_plan_url(std::string_view base, std::string_view artifact_id);

// Judges one plan answer. Errors: the JSON reader's text.
std::expected<DownloadPlan, std::string> read_download_plan(std::string_view body);

// Fetches the plan and asks again, up to three times in one command, while its readiness is
// unknown, writing "download readiness unknown; checking again (n/3)" before each wait.
// Errors: the request's failure text, the JSON reader's text, or the not-downloadable texts.
std::expected<DownloadPlan, std::string> fetch_downloadable_plan(const NetContext& context,
                                                                 std::string_view artifact_id,
                                                                 const DownloadWaits& waits);

// The failure text of a plan that is blocked, or still unknown after the rechecks.
std::string not_downloadable_text(const DownloadPlan& plan);

// The exact file when one is named, else the preferred GGUF file, checked to be GGUF and to
// carry a usable digest. Its download URL is checked later, once the manager is open.
std::expected<CatalogFile, std::string> choose_plan_file(
    const DownloadPlan& plan, const std::optional<std::string>& exact_file);

// The listener the road hands to the download manager: it learns about its job by polling.
std::shared_ptr<JobListener> new_noop_job_listener();

// Watches the job, at once and then every 100 ms, until it is ready (the ready job), ends in
// another state ("download {State}: {failReason}"), leaves the table ("download
// disappeared"), or still waits or works more than 1200 s after `start`: then its pause flag
// is raised, a queued job is paused, a working job's task is given up to 2 s to pause it, and
// the road fails with the time limit's text. The first time it sees that the job table's last
// save failed, it writes "ostrand-desktop: could not save downloads.json: {why}; an
// interrupted download may not resume" through `waits.notice` and goes on watching.
std::expected<Job, std::string> wait_for_ready_job(const DownloadManager& manager,
                                                   std::string_view id,
                                                   std::chrono::steady_clock::time_point start,
                                                   const DownloadWaits& waits);

// Checks the ready job's final file once more against the chosen file's digest and builds the
// result line; "final model failed SHA-256 verification" unless it matches.
std::expected<std::string, std::string> verified_result_line(
    const Job& job, std::string_view expected_sha256, std::chrono::steady_clock::time_point start,
    const DownloadWaits& waits);

// A job's failReason as the road prints it: None, or Some("...") with the text escaped as in
// a string literal.
std::string fail_reason_debug_text(const std::optional<std::string>& reason);

// The result line: compact JSON, members in sorted order.
std::string download_result_line(std::uint64_t bytes, std::uint64_t elapsed_ms,
                                 std::string_view path, std::string_view sha256);

}  // namespace ostrand

#include "download/job_verify.h"

#include <mutex>

#include "atomic_json.h"

namespace ostrand {

CheckResult verify_file_cached(const std::filesystem::path& path,
                               const std::optional<std::string>& expected, const std::string& id,
                               DownloadManager manager) {
  MonotonicClock clock;
  {
    std::lock_guard lock(manager.table->mutex);
    clock = manager.table->clock;
  }
  auto last_progress = clock();
  if (!expected) {
    CheckResult result;
    result.checked_at = utc_date_time_now();
    return result;
  }
  auto report = [&](std::uint64_t hashed, std::uint64_t size) {
    if (size == 0) return true;
    const auto now = clock();
    if (now - last_progress < kCheckProgressInterval) return true;
    last_progress = now;
    // Above 1 when the file grows; the stamp check then fails the hash anyway.
    const float fraction = static_cast<float>(hashed) / static_cast<float>(size);
    // A job no longer in the table is simply not told.
    (void)update_job(manager, id, SaveMode::throttled,
                     [fraction](Job& job) { job.check_progress = fraction; });
    return true;
  };
  return verify_model_sha256(path, *expected, report);
}

}  // namespace ostrand

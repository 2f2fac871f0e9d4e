/*
 * Serialises download commands per data directory with an exclusive flock on a lock file beside
 * downloads.json, retried until a deadline, then pauses jobs an earlier process left waiting;
 * pause_stale_jobs needs that lock held.
 */
#include "download/table_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "private_files.h"

namespace ostrand {

std::filesystem::path download_table_lock_path(const std::filesystem::path& downloads_json) {
  std::filesystem::path lock = downloads_json;
  lock += ".lock";
  return lock;
}

std::expected<void, std::string> lock_download_table(
    const std::filesystem::path& downloads_json, std::chrono::steady_clock::time_point deadline) {
  const std::filesystem::path path = download_table_lock_path(downloads_json);
  auto cannot_lock = [](const std::string& why) {
    return std::unexpected(std::string(kCannotLockTable) + why);
  };
  if (auto dir = check_data_dir(path.parent_path()); !dir) return cannot_lock(dir.error().text);
  auto file = open_private_file(path, true, false);
  if (!file) return cannot_lock(file.error().text);
  for (;;) {
    // Non-blocking, so a held lock gives EWOULDBLOCK and the loop can test the deadline; EINTR
    // retries at once.
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) {
      // Kept open on purpose until the process ends (see the header).
      (void)file->release();
      return {};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return cannot_lock(system_error_text(err));
    // Tested only after a failed try, so a deadline already past still gets one attempt.
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(kDownloadTimedOut);
    std::this_thread::sleep_for(kTableLockPoll);
  }
}

std::size_t pause_stale_jobs(const DownloadManager& manager) {
  std::vector<Job> paused;
  {
    std::lock_guard lock(manager.table->mutex);
    for (Job& job : manager.table->jobs) {
      if (!is_waiting_state(job.state)) continue;
      // Cleared so the paused job waits behind no one.
      job.queued_behind.reset();
      apply_job_state(job, JobState::paused);
      job.updated_at = timestamp_now();
      paused.push_back(clone_job(job));
    }
    if (!paused.empty()) save_jobs(*manager.table, SaveMode::forced);
  }
  // Published after the lock is released, because listeners never run under the table lock.
  for (const Job& job : paused) publish_job(manager, job);
  return paused.size();
}

}  // namespace ostrand

/*
 * Decides what becomes of a transfer stopped by a transport failure or a full disk, and runs the
 * watchers that bring such a job back. settle_transport_failure either fails the job or marks it
 * offline and spawns the offline watcher. Each watcher polls on its period and quits once the job
 * has left its waiting state. On recovery, resume_after_wait moves the job to interrupted, and the
 * same task then runs transfer_file_with.
 */
#include "download/watchers.h"

#include <limits>
#include <system_error>

#include "net/download_request.h"

namespace ostrand {

namespace {

constexpr const char* kReachabilityValue = "reachability";

}  // namespace

void settle_transport_failure(const DownloadManager& manager, const std::string& id,
                              const NetFailure& failure, const TransferEnv& env) {
  auto job = find_job(manager, id);
  if (!job) return;
  // A failure that is only a text (a refused ledger line, the client's setup, a refused
  // redirect, the fallback's texts) says nothing about the network: no probe.
  const bool plain_text = std::holds_alternative<NetFailure::Text>(failure.value);
  // A text failure skips the probe; when the origin still answers, the network is not to blame, so
  // the job fails.
  const bool reachable =
      plain_text || probe_reachability(manager.net, job->url, EgressKind::serve_check,
                                       kReachabilityValue);
  // Checked after the probe, which may take a while, so a pause or cancel made meanwhile wins over
  // failing or going offline.
  if (check_pause_or_cancel(manager, id)) return;
  if (reachable) {
    fail_job(manager, id, net_failure_text(failure));
    release_queued_behind(manager);
    return;
  }
  set_job_state(manager, id, JobState::offline);
  spawn_offline_watcher(manager, id, env);
}

void spawn_offline_watcher(const DownloadManager& manager, const std::string& id,
                           const TransferEnv& env) {
  spawn_job_task(manager, id, [manager, id, env] { watch_offline(manager, id, env); });
}

void spawn_disk_watcher(const DownloadManager& manager, const std::string& id,
                        const TransferEnv& env) {
  spawn_job_task(manager, id, [manager, id, env] { watch_disk_space(manager, id, env); });
}

void watch_offline(const DownloadManager& manager, const std::string& id, const TransferEnv& env) {
  for (;;) {
    env.sleep(kOfflineWatchPeriod);
    auto job = find_job(manager, id);
    // A removed, paused, cancelled or otherwise moved job ends the watcher without being touched.
    if (!job || job->state != JobState::offline) return;
    if (!probe_reachability(manager.net, job->url, EgressKind::serve_check, kReachabilityValue)) {
      continue;
    }
    // A lost race (flag set, state changed) just loops; the next state check then ends the
    // watcher.
    if (resume_after_wait(manager, id, JobState::offline)) {
      transfer_file_with(manager, id, env);
      return;
    }
  }
}

void watch_disk_space(const DownloadManager& manager, const std::string& id,
                      const TransferEnv& env) {
  for (;;) {
    env.sleep(kDiskWatchPeriod);
    auto job = find_job(manager, id);
    if (!job || job->state != JobState::disk_full) return;
    // With no known total, one byte of free space suffices; need never drops below 1. Example:
    // total 1000, done 400 gives need 600, required 660.
    std::uint64_t need = 1;
    if (job->bytes_total) {
      need = *job->bytes_total > job->bytes_done ? *job->bytes_total - job->bytes_done : 0;
      need = std::max<std::uint64_t>(need, 1);
    }
    auto required = space_with_margin(need);
    if (required && free_space_near(job->part_path, env) >= *required &&
        resume_after_wait(manager, id, JobState::disk_full)) {
      transfer_file_with(manager, id, env);
      return;
    }
  }
}

bool resume_after_wait(const DownloadManager& manager, const std::string& id, JobState watched) {
  auto control = job_control(manager, id);
  std::optional<Job> resumed;
  {
    std::lock_guard lock(manager.table->mutex);
    for (Job& job : manager.table->jobs) {
      if (job.id != id) continue;
      // Reading the flags under the lock means a pause or cancel set before this point keeps the
      // job waiting.
      if (job.state == watched && !control->pause.load() && !control->cancel.load()) {
        job.state = JobState::interrupted;
        job.updated_at = timestamp_now();
        resumed = clone_job(job);
        save_jobs(*manager.table, SaveMode::forced);
      }
      break;
    }
  }
  if (!resumed) return false;
  // Published only after the lock is released.
  publish_job(manager, *resumed);
  return true;
}

std::optional<std::uint64_t> space_with_margin(std::uint64_t need) {
  const std::uint64_t margin = need / 10;
  if (need > std::numeric_limits<std::uint64_t>::max() - margin) return std::nullopt;
  return need + margin;
}

std::uint64_t free_space_near(const std::filesystem::path& path, const TransferEnv& env) {
  std::filesystem::path at = path;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(at, ec)) return env.free_space(at).value_or(0);
    // The root is its own parent, so the climb stops there and answers 0.
    if (!at.has_parent_path() || at.parent_path() == at) return 0;
    at = at.parent_path();
  }
}

}  // namespace ostrand

/*
 * Verifies a downloaded file and commits it for its job. The .part file is hashed when present,
 * else the final file. Before and after the unlocked hash, the job is rechecked against its
 * starting snapshot and its pause and cancel flags. A file stamp taken before hashing is compared
 * after it, then a matching .part file is renamed over the final path and its directory flushed.
 * Every outcome except a handed-back mismatch ends by releasing the jobs queued behind.
 */
#include "download/finish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "blob_store/publish_adopt.h"
#include "download/completion_report.h"
#include "private_files.h"
#include "download/job_verify.h"

namespace ostrand {
namespace {

// The identity and content markers of a file, read without following a link; two stamps
// agree only when all five values are equal.
struct CommitStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  time_t mtime_seconds = 0;
  long mtime_nanoseconds = 0;

  friend bool operator==(const CommitStamp&, const CommitStamp&) = default;
};

// lstat gives a link its own stamp, not its target's, so swapping a link in for the file changes
// the stamp.
std::optional<CommitStamp> commit_stamp(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return CommitStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The job is still the one whose file was hashed: present, checking, same digest and paths.
bool unchanged_since_start(const DownloadManager& manager, const Job& start) {
  // Any change to the digest, either path or the checking state means the job was altered
  // meanwhile, and callers then leave it untouched.
  auto now = find_job(manager, start.id);
  return now && now->state == JobState::checking &&
         now->expected_sha256 == start.expected_sha256 && now->final_path == start.final_path &&
         now->part_path == start.part_path;
}

// Honours a raised cancel or pause flag; true when the job was stopped.
bool stopped_by_flags(const DownloadManager& manager, const std::string& id) {
  auto control = job_control(manager, id);
  // Cancel is tested first, so with both flags raised the job ends cancelled.
  if (control->cancel.load()) {
    set_job_state(manager, id, JobState::cancelled);
  } else if (control->pause.load()) {
    set_job_state(manager, id, JobState::paused);
  } else {
    return false;
  }
  release_queued_behind(manager);
  return true;
}

FinishOutcome fail_and_release(const DownloadManager& manager, const std::string& id,
                               std::string reason) {
  fail_job(manager, id, std::move(reason));
  release_queued_behind(manager);
  return FinishOutcome::settled;
}

FinishOutcome release(const DownloadManager& manager) {
  release_queued_behind(manager);
  return FinishOutcome::settled;
}

// Flushes the directory that holds `file` so that a rename into it survives a crash.
bool flush_parent_directory(const std::filesystem::path& file) {
  if (!file.has_parent_path()) return true;
  UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

CheckResult hash_for_job(const DownloadManager& manager, const Job& start,
                         const std::string& path) {
  try {
    return verify_file_cached(path, start.expected_sha256, start.id, manager);
  } catch (const std::exception&) {
    // The exception's text is dropped; only checked_at is set and every other field keeps
    // CheckResult's defaults.
    CheckResult failed;
    failed.checked_at = timestamp_now();
    return failed;
  }
}

}  // namespace

FinishOutcome finish_download(const DownloadManager& manager, const std::string& id,
                              OnMismatch on_mismatch) {
  const auto start = find_job(manager, id);
  if (!start) return FinishOutcome::settled;
  const std::filesystem::path downloads_dir = downloads_directory(manager);
  if (!job_paths_safe(downloads_dir, *start)) return fail_and_release(manager, id, kUnsafeModelFilePath);

  start_checking(manager, id);
  // A surviving .part file is the uncommitted transfer; without one, the already committed final
  // file is verified again.
  const std::string& chosen =
      exists_following_links(start->part_path) ? start->part_path : start->final_path;

  if (start->managed) {
    const auto size = file_size_following_links(chosen);
    // Example: bytes_total 1000 and a 999-byte file fail here, before any hashing.
    if (!size || *size > kMaxModelFileBytes || (start->bytes_total && start->bytes_total != size)) {
      return fail_and_release(manager, id, kDownloadSizeMismatch);
    }
  }

  // Taken before hashing, so a write or replacement during the hash shows up in the comparison
  // below.
  const auto before = commit_stamp(chosen);
  const CheckResult result = hash_for_job(manager, *start, chosen);

  // The table was not locked while hashing: the job may have been changed meanwhile.
  if (!unchanged_since_start(manager, *start)) return FinishOutcome::settled;
  if (stopped_by_flags(manager, id)) return FinishOutcome::settled;
  // The token is taken once both checks pass, so failed and mismatched outcomes below consume it
  // too.
  const auto token = take_completion_token(manager, id);

  if (result.verdict == CheckVerdict::failed) {
    mark_check_failed(manager, id, result);
    return release(manager);
  }
  if (result.verdict == CheckVerdict::mismatched) {
    // The job is neither marked nor released; the caller settles it.
    if (on_mismatch == OnMismatch::hand_back) return FinishOutcome::mismatch_handed_back;
    mark_mismatch(manager, id, result);
    return release(manager);
  }

  // Checked again because the paths may have been swapped on disk while hashing.
  if (!job_paths_safe(downloads_dir, *start)) return fail_and_release(manager, id, kUnsafeModelFilePath);
  const bool has_part = exists_following_links(start->part_path);
  // Whichever file exists now is stamped, so a .part that vanished during hashing compares
  // unequal.
  const auto after = commit_stamp(has_part ? start->part_path : start->final_path);
  if (!before || !after || *before != *after) {
    return fail_and_release(manager, id, kFileChangedDuringVerification);
  }
  if (has_part && std::rename(start->part_path.c_str(), start->final_path.c_str()) != 0) {
    return fail_and_release(manager, id, kCannotCommitPrefix + system_error_text(errno));
  }
  // The file is already renamed here, but the job is marked check_failed with no reason text.
  if (!flush_parent_directory(start->final_path)) {
    set_job_state(manager, id, JobState::check_failed);
    return release(manager);
  }

  if (manager.store_root) {
    publish_to_store(*manager.store_root, start->program_id, start->file_name, start->final_path,
                     start->expected_sha256);
  }

  // Publishing ran unlocked, so the job and its flags are checked once more before it is marked
  // checked.
  if (!unchanged_since_start(manager, *start)) return FinishOutcome::settled;
  if (stopped_by_flags(manager, id)) return FinishOutcome::settled;
  CheckedPatch patch;
  patch.result = result;
  mark_checked(manager, id, patch);
  report_download_completion(manager, *start,
                             token ? std::optional<std::string>(token->text) : std::nullopt,
                             result);
  return release(manager);
}

}  // namespace ostrand

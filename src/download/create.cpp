#include "download/create.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "private_files.h"
#include "text_util.h"

namespace ostrand {
namespace {

constexpr std::size_t kDigestLength = 64;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool well_formed_digest(const std::optional<std::string>& digest) {
  return digest && digest->size() == kDigestLength &&
         std::all_of(digest->begin(), digest->end(), is_hex_digit);
}

// The job's digest is 64 bytes and equals the request's (well-formed) digest ignoring case.
bool same_digest(const Job& job, const JobRequest& request) {
  return job.expected_sha256 && job.expected_sha256->size() == kDigestLength &&
         ascii_lower(*job.expected_sha256) == ascii_lower(*request.expected_sha256);
}

bool same_file(const Job& job, const JobRequest& request) {
  return job.managed && job.program_id == request.program_id &&
         job.file_name == request.file_name && job.url == request.url && same_digest(job, request);
}

// Both of the job's files lie directly in `dir`, compared as paths. A job saved under another
// directory, or another spelling of this one, would fail the transfer's path check on every
// run, so it is not taken up again.
bool files_in(const std::filesystem::path& dir, const Job& job) {
  return std::filesystem::path(job.final_path).parent_path() == dir &&
         std::filesystem::path(job.part_path).parent_path() == dir;
}

bool reusable_for(const Job& job, const JobRequest& request, const std::filesystem::path& dir) {
  return same_file(job, request) && files_in(dir, job);
}

// The request with every text as downloads.json stores it (valid UTF-8, see utf8_lossy), so
// that a saved job compares equal to the same request on the next run.
JobRequest with_stored_texts(JobRequest request) {
  request.program_id = utf8_lossy(request.program_id);
  request.name = utf8_lossy(request.name);
  request.file_name = utf8_lossy(request.file_name);
  request.url = utf8_lossy(request.url);
  if (request.expected_sha256) request.expected_sha256 = utf8_lossy(*request.expected_sha256);
  if (request.license_label) request.license_label = utf8_lossy(*request.license_label);
  return request;
}

// "dl-{programId}-{N}": N is the wall clock in milliseconds times 100 plus a process-wide
// counter, so ids made in the same millisecond differ.
std::string new_job_id(const std::string& program_id) {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const std::uint64_t n = static_cast<std::uint64_t>(ms) * 100 + counter.fetch_add(1) % 100;
  return "dl-" + program_id + "-" + std::to_string(n);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

// The name's stem and extension (with its dot) for numbered variants; a name whose only dot
// leads it has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The paths of the table's jobs that can block a name, gathered in one pass so that trying
// numbered candidates costs no further pass over the table.
struct TakenPaths {
  std::unordered_set<std::string> final_paths;
  // finalPath of the jobs that block the same name even with strict mode off.
  std::unordered_set<std::string> other_program_final_paths;
  std::unordered_set<std::string> part_paths;
};

TakenPaths taken_paths(const std::vector<Job>& jobs, const JobRequest& request) {
  TakenPaths taken;
  for (const Job& job : jobs) {
    taken.final_paths.insert(job.final_path);
    if (job.program_id != request.program_id) {
      taken.other_program_final_paths.insert(job.final_path);
    }
    taken.part_paths.insert(job.part_path);
  }
  return taken;
}

bool target_path_taken(const std::string& candidate, bool strict, const TakenPaths& taken) {
  const std::string candidate_part = candidate + ".part";
  if (strict && (exists_following_links(candidate) || exists_following_links(candidate_part))) {
    return true;
  }
  if ((strict ? taken.final_paths : taken.other_program_final_paths).contains(candidate)) {
    return true;
  }
  // A name must never land on another job's partial file, nor give this job a partial file
  // that is another job's final file.
  return taken.part_paths.contains(candidate) || taken.final_paths.contains(candidate_part);
}

// REQUIRES: the table lock held, `jobs` being the table's.
std::string choose_final_path(const std::vector<Job>& jobs, const JobRequest& request,
                              bool strict, const std::filesystem::path& dir,
                              const std::string& name) {
  const TakenPaths taken = taken_paths(jobs, request);
  std::string candidate = path_text(dir / name);
  if (!target_path_taken(candidate, strict, taken)) return candidate;
  auto [stem, extension] = split_extension(name);
  for (std::uint64_t n = 2;; ++n) {
    candidate = path_text(dir / (stem + "-" + std::to_string(n) + extension));
    if (!target_path_taken(candidate, strict, taken) && !exists_following_links(candidate)) {
      return candidate;
    }
  }
}

}  // namespace

Job create_download_job(const DownloadManager& manager, const JobRequest& raw_request,
                        bool strict) {
  const JobRequest request = with_stored_texts(raw_request);
  const std::filesystem::path dir = downloads_directory(manager);
  // An unusable directory surfaces when the transfer opens its file.
  (void)check_data_dir(dir);

  std::string name;
  if (auto safe = safe_file_name(request.file_name)) {
    name = std::move(*safe);
  } else {
    name = safe_file_name(request.program_id).value_or("model") + ".gguf";
  }

  Job job;
  job.id = new_job_id(request.program_id);
  job.program_id = request.program_id;
  job.name = request.name;
  job.file_name = request.file_name;
  job.url = request.url;
  job.expected_sha256 = request.expected_sha256;
  job.bytes_total = request.bytes_total;
  job.license_label = request.license_label;
  job.handoff = request.handoff;
  job.new_version = request.new_version;
  job.scan_flagged = request.scan_flagged;
  job.managed = true;
  job.created_at = timestamp_now();
  job.updated_at = timestamp_now();

  // The name is chosen in the hold that appends the job, so that a job created meanwhile
  // for the same file cannot get it too.
  return append_and_start_or_queue(
      manager, std::move(job), [&](Job& placed, const std::vector<Job>& jobs) {
        placed.final_path = choose_final_path(jobs, request, strict, dir, name);
        placed.part_path = placed.final_path + ".part";
      });
}

CliJob resume_or_create_cli_job(const DownloadManager& manager, const JobRequest& raw_request) {
  const JobRequest request = with_stored_texts(raw_request);
  if (!well_formed_digest(request.expected_sha256)) {
    return {create_download_job(manager, request, false), true};
  }
  const std::filesystem::path dir = downloads_directory(manager);
  {
    std::lock_guard lock(manager.table->mutex);
    const auto& jobs = manager.table->jobs;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (is_active_state(it->state) && reusable_for(*it, request, dir) &&
          it->bytes_total == request.bytes_total) {
        return {clone_job(*it), false};
      }
    }
  }
  std::optional<std::string> reused_id;
  {
    std::lock_guard lock(manager.table->mutex);
    const auto& jobs = manager.table->jobs;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (!is_reusable_state(it->state) || !reusable_for(*it, request, dir)) continue;
      const bool sizes_differ =
          it->bytes_total && request.bytes_total && *it->bytes_total != *request.bytes_total;
      if (!sizes_differ) reused_id = it->id;
      break;
    }
  }
  if (reused_id) {
    auto final_path = find_job(manager, *reused_id).value_or(Job{}).final_path;
    auto reused = exists_following_links(final_path) ? recheck_job_file(manager, *reused_id)
                                                     : resume_job(manager, *reused_id);
    // Jobs are never removed, so the job is still there.
    if (reused) return {std::move(*reused), true};
  }
  return {create_download_job(manager, request, true), true};
}

std::optional<Job> resume_job(const DownloadManager& manager, std::string_view id) {
  auto job = find_job(manager, id);
  if (!job) return std::nullopt;
  if (is_active_state(job->state)) return job;
  auto control = job_control(manager, id);
  control->pause.store(false);
  control->cancel.store(false);
  return start_or_queue_job(manager, id);
}

std::optional<Job> recheck_job_file(const DownloadManager& manager, std::string_view id) {
  auto job = find_job(manager, id);
  if (!job) return std::nullopt;
  if (!exists_following_links(job->final_path) && !exists_following_links(job->part_path)) {
    return set_job_state(manager, id, JobState::partial_vanished);
  }
  auto control = job_control(manager, id);
  control->pause.store(false);
  control->cancel.store(false);
  auto updated = set_job_state(manager, id, JobState::checking);
  start_finish_task(manager, std::string(id));
  return updated;
}

}  // namespace ostrand

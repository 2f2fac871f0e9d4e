#include "download/create.h"

#include <sys/stat.h>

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

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

// A directory on disk: device and inode.
using DirectoryId = std::pair<dev_t, ino_t>;

std::optional<DirectoryId> directory_id(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

// Where a saved job's files lie, as today's run takes the job up.
struct JobPaths {
  std::string final_path;
  std::string part_path;
  bool respelt = false;  // the saved paths name the directory another way
};

// The job's paths in `dir` (whose identity is `dir_id`), when both of its files lie directly
// in it: as saved when they say so as text, else spelt anew under `dir` when their directory
// is the same one on disk (reached through a link, or a relative spelling made absolute from
// another current directory). None for a job elsewhere, and for one whose names the
// transfer's path check refuses: taken up, either would fail on every run.
std::optional<JobPaths> paths_in(const std::filesystem::path& dir,
                                 const std::optional<DirectoryId>& dir_id, const Job& job) {
  const std::filesystem::path final_path(job.final_path);
  const std::filesystem::path part_path(job.part_path);
  JobPaths paths{job.final_path, job.part_path};
  if (final_path.parent_path() != dir || part_path.parent_path() != dir) {
    if (!dir_id || directory_id(final_path.parent_path()) != dir_id ||
        directory_id(part_path.parent_path()) != dir_id) {
      return std::nullopt;
    }
    paths = {path_text(dir / final_path.filename()), path_text(dir / part_path.filename()), true};
  }
  if (!job_names_safe(dir, paths.final_path, paths.part_path)) return std::nullopt;
  return paths;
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
  const std::optional<DirectoryId> dir_id = directory_id(dir);
  struct Found {
    std::string id;
    JobPaths paths;
  };
  // The job keeps today's spelling of the directory from now on, which the transfer's path
  // check compares with.
  auto respell = [&](const Found& found) {
    return update_job(manager, found.id, SaveMode::forced, [&](Job& job) {
      job.final_path = found.paths.final_path;
      job.part_path = found.paths.part_path;
    });
  };
  std::optional<Found> active;
  {
    std::lock_guard lock(manager.table->mutex);
    const auto& jobs = manager.table->jobs;
    for (auto it = jobs.rbegin(); it != jobs.rend() && !active; ++it) {
      if (!is_active_state(it->state) || !same_file(*it, request) ||
          it->bytes_total != request.bytes_total) {
        continue;
      }
      if (auto paths = paths_in(dir, dir_id, *it)) active = Found{it->id, std::move(*paths)};
    }
  }
  if (active) {
    if (!active->paths.respelt) return {find_job(manager, active->id).value_or(Job{}), false};
    if (auto job = respell(*active)) return {std::move(*job), false};
  }
  std::optional<Found> reused;
  {
    std::lock_guard lock(manager.table->mutex);
    const auto& jobs = manager.table->jobs;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (!is_reusable_state(it->state) || !same_file(*it, request)) continue;
      auto paths = paths_in(dir, dir_id, *it);
      if (!paths) continue;
      const bool sizes_differ =
          it->bytes_total && request.bytes_total && *it->bytes_total != *request.bytes_total;
      if (!sizes_differ) reused = Found{it->id, std::move(*paths)};
      break;
    }
  }
  if (reused) {
    if (reused->paths.respelt) respell(*reused);
    auto job = exists_following_links(reused->paths.final_path)
                   ? recheck_job_file(manager, reused->id)
                   : resume_job(manager, reused->id);
    // Jobs are never removed, so the job is still there.
    if (job) return {std::move(*job), true};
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

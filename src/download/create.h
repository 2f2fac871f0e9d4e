// Turning a download request into a running job: reuse of a saved job for the same file,
// creation with a free file name, resume and re-verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/manager.h"

namespace ostrand {

// The fields of a job to create or find.
struct JobRequest {
  std::optional<std::uint64_t> bytes_total;
  std::string program_id;
  std::string name;
  std::string file_name;  // the file's path as the download plan names it
  std::string url;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> license_label;
  bool handoff = false;
  bool new_version = false;
  bool scan_flagged = false;
};

struct CliJob {
  Job job;
  bool started = false;  // false only for an active saved job returned unchanged
};

// Reuses the latest saved managed job for the same artifact, file, URL and digest whose files
// lie directly in the downloads directory under names that the transfer's path check accepts
// (an active one unchanged; a stopped one re-verified when its final file exists, else
// resumed), or creates a new job. A job saved under another spelling of the same directory
// (compared by device and inode) is taken up with its paths spelt as today's. Without a
// well-formed digest a new job is always created. The request's texts are compared and stored
// as valid UTF-8, each invalid sequence replaced by U+FFFD.
CliJob resume_or_create_cli_job(const DownloadManager& manager, const JobRequest& request);

// A new job with a free name in the downloads directory, started at once or queued behind
// the active job. `strict` also avoids names of files on disk and of every other job. The
// request's texts are stored as valid UTF-8.
Job create_download_job(const DownloadManager& manager, const JobRequest& request, bool strict);

// Lowers the job's flags and starts its transfer, or queues it behind the active job. An
// active job is returned unchanged; none when no job has the id.
std::optional<Job> resume_job(const DownloadManager& manager, std::string_view id);

// Lowers the job's flags and verifies its final (or .part) file again in a finish task; with
// both files gone the job becomes partialVanished. None when no job has the id.
std::optional<Job> recheck_job_file(const DownloadManager& manager, std::string_view id);

}  // namespace ostrand

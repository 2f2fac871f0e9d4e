// The download manager: the job table mirrored in downloads.json, the per-job pause and
// cancel flags, the announcement of every change, and the settings that job tasks need.
//
// Every change of a job goes through update_job, so that each change stamps updatedAt, is
// saved and is announced the same way. Jobs are handed out as copies and never removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/completion_endpoint.h"
#include "net/completion_token.h"
#include "download/job.h"
#include "net/net_context.h"

namespace ostrand {

// The largest downloads.json that is read; a bigger file reads as an empty table.
inline constexpr std::size_t kDownloadsJsonReadLimit = std::size_t{64} << 20;
// Throttled saves write at most once in this window; a save exactly at its end is skipped.
inline constexpr std::chrono::seconds kSaveThrottle{5};
// Slots of the job-change broadcast channel.
inline constexpr std::size_t kJobEventSlots = 64;

// The shared pause and cancel flags of one job; set by store, read without a lock.
struct JobControl {
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

// Told about every published change, on the thread that made it, never under the table lock.
class JobListener {
 public:
  virtual ~JobListener() = default;
  virtual void job_changed(const Job& job) = 0;
};

// A broadcast channel of job copies. Each subscriber keeps the newest kJobEventSlots copies;
// with no subscriber a sent copy is dropped. Sending never waits.
class JobChannel {
 public:
  class Receiver {
   public:
    std::optional<Job> try_receive();

   private:
    friend class JobChannel;
    std::mutex mutex_;
    std::deque<Job> queue_;
  };

  std::shared_ptr<Receiver> subscribe();
  // The number of subscribers that got the copy.
  std::size_t send(const Job& job);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

struct JobEvents {
  std::shared_ptr<JobListener> listener;
  std::shared_ptr<JobChannel> channel = std::make_shared<JobChannel>();
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Guarded by `mutex`; every field is read and written only while it is held.
struct JobTable {
  std::mutex mutex;
  std::vector<Job> jobs;
  std::filesystem::path path;  // downloads.json
  std::optional<std::chrono::steady_clock::time_point> last_save;
  // Why the last save that wrote failed; none once a later one succeeds.
  std::optional<std::string> save_error;
  // The monotonic clock of the save throttle and of the verification's progress throttle.
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

struct JobControlMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<JobControl>, std::less<>> controls;
};

struct DownloadsDirCell {
  std::mutex mutex;
  std::filesystem::path dir;
};

struct CompletionTokenMap {
  std::mutex mutex;
  std::map<std::string, CompletionToken, std::less<>> tokens;
};

// Runs one job task to its end on a thread of its own; nothing waits for it. Throws (a
// std::system_error) when it cannot start the task.
using JobTaskSpawner = std::function<void(std::function<void()> task)>;

// Followed by the exception's text.
inline constexpr const char* kDownloadTaskFailedPrefix = "download task failed: ";
inline constexpr const char* kCannotStartDownloadTaskPrefix = "could not start the download task: ";

// A copy shares every shared part; the paths are copied.
struct DownloadManager {
  NetContext net;
  std::optional<std::filesystem::path> store_root;
  std::shared_ptr<JobTable> table;
  std::shared_ptr<JobControlMap> controls;
  std::shared_ptr<DownloadsDirCell> downloads_dir;
  std::shared_ptr<CompletionTokenMap> completion_tokens;
  // Empty unless a front end configures the completion report.
  std::shared_ptr<CompletionEndpointCell> completion_endpoint;
  JobEvents events;
  // Starts job tasks; a detached std::thread per task unless a test puts its own here.
  JobTaskSpawner spawn;
};

// Reads downloads.json privately (a missing, refused, oversized or invalid file is an empty
// table, silently). Creates no directory and starts no job.
DownloadManager open_download_manager(NetContext net, std::filesystem::path downloads_json,
                                      std::filesystem::path downloads_dir,
                                      std::shared_ptr<JobListener> listener);

// The shared store's root for a downloads.json at `downloads_json` when the store is switched
// on: beside the data directory "headless" (else in the directory itself), "shared-store/v1".
std::optional<std::filesystem::path> shared_store_root(const std::filesystem::path& downloads_json,
                                                       bool store_enabled);

std::filesystem::path downloads_directory(const DownloadManager& manager);

std::optional<Job> find_job(const DownloadManager& manager, std::string_view id);
// The first job in table order in an active state.
std::optional<Job> active_job(const DownloadManager& manager);
std::shared_ptr<JobControl> job_control(const DownloadManager& manager, std::string_view id);

enum class SaveMode { forced, throttled };

// The one update procedure: under the table lock, applies `change` to the first job with
// `id`, stamps updatedAt and saves; then publishes the copy and returns it. None (and no save,
// no publish) when no job has the id.
std::optional<Job> update_job(const DownloadManager& manager, std::string_view id, SaveMode save,
                              const std::function<void(Job&)>& change);

// The job becomes connecting (with set_job_state's changes) and its transfer starts when no
// other job is active; otherwise it is queued behind the first active job. The choice and the
// change are made in one hold of the table lock, so a job that stops being active meanwhile
// finds this one queued when it releases the queue. A job that is active itself is returned
// unchanged. None when no job has the id.
std::optional<Job> start_or_queue_job(const DownloadManager& manager, std::string_view id);
// Settles, under the table lock, what a new job takes from the jobs already in the table
// (its file paths).
using JobPlacement = std::function<void(Job& job, const std::vector<Job>& jobs)>;

// Appends a new job, placed by `place` when given and connecting with its transfer started or
// queued as start_or_queue_job decides, all in the same hold of the table lock, so that two
// jobs appended at once each see the other; a forced save, then the job is published.
Job append_and_start_or_queue(const DownloadManager& manager, Job job,
                              const JobPlacement& place = {});

// REQUIRES: table.mutex held. Writes downloads.json unless `save` is throttled and the last
// save is at most kSaveThrottle old. A failure is kept in `save_error` until a later save
// succeeds; the table stays authoritative and the next save writes all of it again.
void save_jobs(JobTable& table, SaveMode save);

// The error text of the table's last failed save while no save has succeeded since.
std::optional<std::string> last_save_error(const DownloadManager& manager);

// Tells the listener and the broadcast channel.
void publish_job(const DownloadManager& manager, const Job& job);

// The changes of a state change, for use inside update_job: speed and estimate cleared
// unless getting or stalled, bytesDone from the .part file's size, bytesVerifiedOnDisk from
// the .part (or else the final) file's existence.
void apply_job_state(Job& job, JobState state);

std::optional<Job> set_job_state(const DownloadManager& manager, std::string_view id,
                                 JobState state);
// Failed with `reason` (stored as valid UTF-8, see utf8_lossy); one more strike.
std::optional<Job> fail_job(const DownloadManager& manager, std::string_view id,
                            std::string reason);
std::optional<Job> mark_mismatch(const DownloadManager& manager, std::string_view id,
                                 const CheckResult& result);
std::optional<Job> mark_check_failed(const DownloadManager& manager, std::string_view id,
                                     const CheckResult& result);

// What a successful verification records.
struct CheckedPatch {
  JobState state = JobState::ready;
  CheckResult result;
  std::uint32_t strikes = 0;
  float check_progress = 1.0f;
  std::optional<std::string> library_model_id;  // replaces the job's only when present
};
std::optional<Job> mark_checked(const DownloadManager& manager, std::string_view id,
                                const CheckedPatch& patch);
// State checking with checkProgress 0, nothing else touched.
std::optional<Job> start_checking(const DownloadManager& manager, std::string_view id);

// When no job is active, moves the first queued job to connecting (queuedBehind cleared) in
// the same hold of the table lock, then starts its transfer. Two releases never start two
// transfers.
void release_queued_behind(const DownloadManager& manager);

// Keeps `token` for the job's completion report, replacing an earlier one.
void put_completion_token(const DownloadManager& manager, std::string_view id,
                          CompletionToken token);
std::optional<CompletionToken> take_completion_token(const DownloadManager& manager,
                                                     std::string_view id);

// Starts `task` as a task of the job `id` through the manager's spawner. When the task ends
// with an exception, or the spawner cannot start it, the job fails with "download task
// failed: {what}" or "could not start the download task: {what}" (unless it was already
// settled: only a job that is active, offline or diskFull waits on a task) and the next queued
// job may start. Nothing is thrown.
void spawn_job_task(const DownloadManager& manager, std::string id, std::function<void()> task);

// Start a job task (transfer_file or finish_download for `id`) through spawn_job_task.
void start_transfer(const DownloadManager& manager, std::string id);
void start_finish_task(const DownloadManager& manager, std::string id);

// The last component of `text` (after '/' or '\'), trimmed, when it is a name that every
// common file system accepts; none otherwise.
std::optional<std::string> safe_file_name(std::string_view text);

// A job's final and .part paths lie directly in `downloads_dir` (compared as paths) and
// carry a safe name and its ".part" twin.
bool job_names_safe(const std::filesystem::path& downloads_dir, const std::string& final_path,
                    const std::string& part_path);
// job_names_safe, and each path is absent or a regular file with one link. Applies to every
// job: downloads.json is not trusted to say which jobs are ours.
bool job_paths_safe(const std::filesystem::path& downloads_dir, const Job& job);

// The current UTC time text.
std::string timestamp_now();

// The status of `path` read following links: whether it can be read, and the size it gives.
bool exists_following_links(const std::string& path);
std::optional<std::uint64_t> file_size_following_links(const std::string& path);

}  // namespace ostrand

/*
 * Owns the job table that every copy of DownloadManager shares, along with the tasks that move
 * jobs between states. Each change takes the table mutex, edits the job, stamps updatedAt and
 * saves the whole table; only after unlocking does it publish a copy to the listener and the
 * channel. Starting a job first looks for an active one: if there is one, the job is queued behind
 * it; if not, the job becomes connecting and a detached task is spawned. release_queued_behind
 * starts the next queued job once none is active. Job file names and paths are screened before
 * use.
 */
#include "download/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "atomic_json.h"
#include "download/finish.h"
#include "download/transfer.h"
#include "feature_flags.h"
#include "private_read.h"
#include "text_util.h"

namespace ostrand {
namespace {

// Compared with the trimmed name's length in bytes, so a 241-byte name is refused.
constexpr std::size_t kMaxFileNameBytes = 240;

// Absent, or a regular file with one link (not followed if it is a link).
bool absent_or_single_regular_file(const std::filesystem::path& path) {
  // lstat does not follow a final symbolic link, so a link is not S_ISREG and is refused. Any
  // lstat error other than ENOENT also fails, as does a file with st_nlink 2 or more.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Nothing joins the thread. An exception escaping a thread function would call std::terminate,
// which is why spawn_job_task wraps each task.
void spawn_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// A job that a task serves: one at work, or one that a watcher brings back.
bool waits_on_a_task(JobState state) {
  // offline and diskFull count too, so a task that dies while its job sits in one of them still
  // fails the job.
  return is_active_state(state) || state == JobState::offline || state == JobState::disk_full;
}

// The job's task is gone: unless the job was already settled, it fails with `reason`; then the
// next queued job may start. Runs where nothing may be thrown: a failure here leaves the job
// as it is.
void fail_orphaned_job(const DownloadManager& manager, const std::string& id,
                       const std::string& reason) noexcept {
  // Settled states such as ready or mismatch are left alone. release_queued_behind runs either
  // way, so a queued job can still start.
  try {
    auto job = find_job(manager, id);
    if (job && waits_on_a_task(job->state)) fail_job(manager, id, reason);
    release_queued_behind(manager);
  } catch (...) {
  }
}

// Needs a non-null pointer, as given from inside a catch block. A std::exception yields what();
// anything else yields a fixed text.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Every step after the read finds a job by its id, so a table that repeats one (damaged, or
// edited by hand) would have one job's steps land on another. The first holder keeps the id;
// each later one gets "{id}-{n}" with the smallest n from 2 that no job has, and the next
// save keeps it. Linear in the table's size.
void make_ids_unique(std::vector<Job>& jobs) {
  std::unordered_set<std::string> taken;
  bool repeated = false;
  // The insert sits to the left of ||, so it runs for every job, and taken ends up holding every
  // original id for the renaming loop to avoid.
  for (const Job& job : jobs) repeated = !taken.insert(job.id).second || repeated;
  if (!repeated) return;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::uint64_t> next_suffix;
  for (Job& job : jobs) {
    if (seen.insert(job.id).second) continue;
    // Example: with ids a, a, a-2, a, taken is {a, a-2}. The second a tries a-2, finds it taken,
    // becomes a-3 and leaves n at 4. The original a-2 is seen for the first time there, so it is
    // kept. The last a becomes a-4.
    std::uint64_t& n = next_suffix.try_emplace(job.id, 2).first->second;
    std::string id = job.id + "-" + std::to_string(n);
    while (taken.contains(id)) id = job.id + "-" + std::to_string(++n);
    ++n;
    taken.insert(id);
    seen.insert(id);
    job.id = std::move(id);
  }
}

std::vector<Job> read_saved_jobs(const std::filesystem::path& downloads_json) {
  // Any read or parse failure gives an empty table with no error reported, and the next save then
  // writes that table over the file.
  auto text = read_private_text(downloads_json, kDownloadsJsonReadLimit);
  if (!text) return {};
  auto jobs = read_jobs_document(*text);
  if (!jobs) return {};
  make_ids_unique(*jobs);
  return std::move(*jobs);
}

// Windows device names, which no file may carry whatever its extension.
bool is_reserved_device_name(std::string_view stem) {
  // Example: "nul", "Com3" and "LPT9" are reserved. "COM0" and "COM10" are not, because only a
  // single digit from 1 to 9 after COM or LPT matches.
  std::string upper = ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// Control characters: below U+0020, U+007F, and U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool has_forbidden_character(std::string_view name) {
  // Bytes are checked one at a time, so multi-byte UTF-8 characters other than the C2 80 to C2 9F
  // pairs pass. The ASCII characters : < > " | ? * are also refused.
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (std::string_view(":<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// REQUIRES: the table lock held.
Job* job_with_id(std::vector<Job>& jobs, std::string_view id) {
  // The pointer leads into the vector and is valid only while the lock is held and the vector is
  // not resized.
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const Job& job) { return job.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

// REQUIRES: the table lock held.
const Job* first_active_job(const std::vector<Job>& jobs) {
  auto it = std::find_if(jobs.begin(), jobs.end(),
                         [](const Job& job) { return is_active_state(job.state); });
  return it == jobs.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Job> JobChannel::Receiver::try_receive() {
  // Takes only this receiver's mutex, never the channel's.
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

// The channel keeps only a weak reference, so once the caller drops the returned pointer, the next
// send prunes the entry.
std::shared_ptr<JobChannel::Receiver> JobChannel::subscribe() {
  auto receiver = std::make_shared<Receiver>();
  std::lock_guard lock(mutex_);
  receivers_.push_back(receiver);
  return receiver;
}

std::size_t JobChannel::send(const Job& job) {
  std::lock_guard lock(mutex_);
  // Locks are taken in order, channel mutex then receiver mutex. The result counts the live
  // receivers that got the job.
  std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
  std::size_t delivered = 0;
  for (const auto& weak : receivers_) {
    auto receiver = weak.lock();
    if (!receiver) continue;
    std::lock_guard queue_lock(receiver->mutex_);
    receiver->queue_.push_back(job);
    // A slow subscriber loses the oldest copies, never the newest.
    if (receiver->queue_.size() > kJobEventSlots) receiver->queue_.pop_front();
    ++delivered;
  }
  return delivered;
}

DownloadManager open_download_manager(NetContext net, std::filesystem::path downloads_json,
                                      std::filesystem::path downloads_dir,
                                      std::shared_ptr<JobListener> listener) {
  // Every copy of the manager shares these cells through shared_ptr, so tasks that capture a copy
  // see the same table, controls and tokens.
  DownloadManager manager;
  manager.net = std::move(net);
  manager.store_root = shared_store_root(downloads_json, feature_flag("sharedImmutableStore"));
  manager.table = std::make_shared<JobTable>();
  // Jobs are loaded before the path is stored, so a failed load still leaves the table pointed at
  // this file for later saves.
  manager.table->jobs = read_saved_jobs(downloads_json);
  manager.table->path = std::move(downloads_json);
  manager.controls = std::make_shared<JobControlMap>();
  manager.downloads_dir = std::make_shared<DownloadsDirCell>();
  manager.downloads_dir->dir = std::move(downloads_dir);
  manager.completion_tokens = std::make_shared<CompletionTokenMap>();
  manager.completion_endpoint = std::make_shared<CompletionEndpointCell>();
  manager.events.listener = std::move(listener);
  manager.spawn = spawn_detached;
  return manager;
}

std::optional<std::filesystem::path> shared_store_root(const std::filesystem::path& downloads_json,
                                                       bool store_enabled) {
  // Example: /data/app/headless/downloads.json and /data/app/downloads.json both give
  // /data/app/shared-store/v1. A bare downloads.json with no parent gives none.
  if (!store_enabled || !downloads_json.has_parent_path()) return std::nullopt;
  std::filesystem::path dir = downloads_json.parent_path();
  if (dir.filename() == "headless") dir = dir.parent_path();
  return dir / "shared-store" / "v1";
}

std::filesystem::path downloads_directory(const DownloadManager& manager) {
  std::lock_guard lock(manager.downloads_dir->mutex);
  return manager.downloads_dir->dir;
}

// Returns a copy of the first job with the id, so no caller holds a reference into the table.
std::optional<Job> find_job(const DownloadManager& manager, std::string_view id) {
  std::lock_guard lock(manager.table->mutex);
  for (const Job& job : manager.table->jobs) {
    if (job.id == id) return clone_job(job);
  }
  return std::nullopt;
}

std::optional<Job> active_job(const DownloadManager& manager) {
  std::lock_guard lock(manager.table->mutex);
  const Job* active = first_active_job(manager.table->jobs);
  if (!active) return std::nullopt;
  return clone_job(*active);
}

std::shared_ptr<JobControl> job_control(const DownloadManager& manager, std::string_view id) {
  // Gets or creates the entry, so every caller asking for the same id receives the same shared
  // JobControl. Nothing here removes an entry.
  std::lock_guard lock(manager.controls->mutex);
  auto& controls = manager.controls->controls;
  if (auto it = controls.find(id); it != controls.end()) return it->second;
  auto control = std::make_shared<JobControl>();
  controls.emplace(std::string(id), control);
  return control;
}

std::optional<Job> update_job(const DownloadManager& manager, std::string_view id, SaveMode save,
                              const std::function<void(Job&)>& change) {
  std::optional<Job> copy;
  {
    std::lock_guard lock(manager.table->mutex);
    // change runs with the table lock held. updated_at is stamped after it and overrides any value
    // it set. An unknown id changes, saves and publishes nothing.
    Job* job = job_with_id(manager.table->jobs, id);
    if (!job) return std::nullopt;
    change(*job);
    job->updated_at = timestamp_now();
    copy = clone_job(*job);
    save_jobs(*manager.table, save);
  }
  // Published after the lock is released, so listeners run without the table lock.
  publish_job(manager, *copy);
  return copy;
}

std::optional<Job> start_or_queue_job(const DownloadManager& manager, std::string_view id) {
  std::optional<Job> copy;
  {
    std::lock_guard lock(manager.table->mutex);
    auto& jobs = manager.table->jobs;
    Job* job = job_with_id(jobs, id);
    if (!job) return std::nullopt;
    // An already active job is returned as it is, with no save, no publish and no second transfer.
    if (is_active_state(job->state)) return clone_job(*job);
    // Example: if B is getting and A is started, A becomes queued with queued_behind set to B's
    // name. With no active job, A becomes connecting and its transfer is spawned after the save.
    if (const Job* active = first_active_job(jobs)) {
      job->state = JobState::queued;
      job->queued_behind = active->name;
    } else {
      apply_job_state(*job, JobState::connecting);
    }
    job->updated_at = timestamp_now();
    copy = clone_job(*job);
    save_jobs(*manager.table, SaveMode::forced);
  }
  publish_job(manager, *copy);
  if (copy->state == JobState::connecting) start_transfer(manager, copy->id);
  return copy;
}

Job append_and_start_or_queue(const DownloadManager& manager, Job job,
                              const JobPlacement& place) {
  {
    std::lock_guard lock(manager.table->mutex);
    auto& jobs = manager.table->jobs;
    // place may edit the new job and the table before the slot is checked. The state is set
    // directly, not through apply_job_state, so bytes_done and bytes_verified_on_disk keep the
    // caller's values.
    if (place) place(job, jobs);
    if (const Job* active = first_active_job(jobs)) {
      job.state = JobState::queued;
      job.queued_behind = active->name;
    } else {
      job.state = JobState::connecting;
      job.queued_behind.reset();
    }
    // The table gets a copy; the returned job is the caller's, with the chosen state.
    jobs.push_back(clone_job(job));
    save_jobs(*manager.table, SaveMode::forced);
  }
  publish_job(manager, job);
  if (job.state == JobState::connecting) start_transfer(manager, job.id);
  return job;
}

void save_jobs(JobTable& table, SaveMode save) {
  const auto now = table.clock();
  // A throttled save is skipped within kSaveThrottle of the last attempt, successful or not,
  // because last_save is set either way. A forced save always writes. The shown callers hold the
  // table lock.
  if (save == SaveMode::throttled && table.last_save && now - *table.last_save <= kSaveThrottle) {
    return;
  }
  // A failed write leaves the previous file whole; the next save writes the whole table.
  auto written = write_json_atomic(table.path, jobs_document(table.jobs), JsonLayout::pretty,
                                   TempName::qz_prefix);
  if (written) {
    // Only the latest failure is kept, and the next successful write clears it.
    table.save_error.reset();
  } else {
    table.save_error = std::move(written.error().text);
  }
  table.last_save = now;
}

std::optional<std::string> last_save_error(const DownloadManager& manager) {
  std::lock_guard lock(manager.table->mutex);
  return manager.table->save_error;
}

void publish_job(const DownloadManager& manager, const Job& job) {
  if (manager.events.listener) manager.events.listener->job_changed(job);
  if (manager.events.channel) manager.events.channel->send(job);
}

// Example: moving to paused with a 500-byte .part file sets bytes_done to 500, zeroes speed and
// ETA, and marks the bytes verified on disk. With no .part file, bytes_done keeps its value and
// the flag follows whether the final file exists.
void apply_job_state(Job& job, JobState state) {
  job.state = state;
  if (state != JobState::getting && state != JobState::stalled) {
    job.speed_bps = 0;
    job.eta_seconds.reset();
    job.eta_withheld = false;
  }
  auto part_size = file_size_following_links(job.part_path);
  if (part_size) job.bytes_done = *part_size;
  job.bytes_verified_on_disk = part_size.has_value() || exists_following_links(job.final_path);
}

std::optional<Job> set_job_state(const DownloadManager& manager, std::string_view id,
                                 JobState state) {
  return update_job(manager, id, SaveMode::forced,
                    [state](Job& job) { apply_job_state(job, state); });
}

std::optional<Job> fail_job(const DownloadManager& manager, std::string_view id,
                            std::string reason) {
  // Adds one strike per failure. Unlike apply_job_state, it ignores the final file:
  // bytes_verified_on_disk follows the .part file alone.
  return update_job(manager, id, SaveMode::forced, [&reason](Job& job) {
    job.state = JobState::failed;
    ++job.strikes;
    job.fail_reason = utf8_lossy(reason);
    auto part_size = file_size_following_links(job.part_path);
    if (part_size) job.bytes_done = *part_size;
    job.speed_bps = 0;
    job.eta_seconds.reset();
    job.eta_withheld = false;
    job.bytes_verified_on_disk = part_size.has_value();
  });
}

std::optional<Job> mark_mismatch(const DownloadManager& manager, std::string_view id,
                                 const CheckResult& result) {
  return update_job(manager, id, SaveMode::forced, [&result](Job& job) {
    job.state = JobState::mismatch;
    job.check = result;
  });
}

std::optional<Job> mark_check_failed(const DownloadManager& manager, std::string_view id,
                                     const CheckResult& result) {
  return update_job(manager, id, SaveMode::forced, [&result](Job& job) {
    job.state = JobState::check_failed;
    job.check = result;
  });
}

std::optional<Job> mark_checked(const DownloadManager& manager, std::string_view id,
                                const CheckedPatch& patch) {
  // A patch without library_model_id keeps the job's existing one.
  return update_job(manager, id, SaveMode::forced, [&patch](Job& job) {
    job.state = patch.state;
    job.check = patch.result;
    job.strikes = patch.strikes;
    job.check_progress = patch.check_progress;
    job.bytes_verified_on_disk = true;
    if (patch.library_model_id) job.library_model_id = patch.library_model_id;
  });
}

std::optional<Job> start_checking(const DownloadManager& manager, std::string_view id) {
  // Only the state and the progress change; bytes and any earlier check result stay as they were.
  return update_job(manager, id, SaveMode::forced, [](Job& job) {
    job.state = JobState::checking;
    job.check_progress = 0.0f;
  });
}

void release_queued_behind(const DownloadManager& manager) {
  std::optional<Job> picked;
  {
    std::lock_guard lock(manager.table->mutex);
    auto& jobs = manager.table->jobs;
    // Nothing starts while any job is active. Otherwise, the first queued job in table order is
    // picked.
    if (first_active_job(jobs)) return;
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [](const Job& job) { return job.state == JobState::queued; });
    if (it == jobs.end()) return;
    // Taken out of the queue and made active before the lock is let go, so a second release
    // racing this one sees an active job and starts nothing.
    it->queued_behind.reset();
    apply_job_state(*it, JobState::connecting);
    it->updated_at = timestamp_now();
    picked = clone_job(*it);
    save_jobs(*manager.table, SaveMode::forced);
  }
  publish_job(manager, *picked);
  start_transfer(manager, picked->id);
}

void put_completion_token(const DownloadManager& manager, std::string_view id,
                          CompletionToken token) {
  std::lock_guard lock(manager.completion_tokens->mutex);
  // A later token for the same id replaces the earlier one.
  manager.completion_tokens->tokens.insert_or_assign(std::string(id), std::move(token));
}

std::optional<CompletionToken> take_completion_token(const DownloadManager& manager,
                                                     std::string_view id) {
  std::lock_guard lock(manager.completion_tokens->mutex);
  auto& tokens = manager.completion_tokens->tokens;
  // Removed as it is returned, so each token is taken at most once.
  auto it = tokens.find(id);
  if (it == tokens.end()) return std::nullopt;
  CompletionToken token = std::move(it->second);
  tokens.erase(it);
  return token;
}

void spawn_job_task(const DownloadManager& manager, std::string id, std::function<void()> task) {
  // manager is captured by value, and its shared cells keep the table alive for the task. An
  // exception escaping the task fails the job with kDownloadTaskFailedPrefix followed by the
  // exception's text.
  auto guarded = [manager, id, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      fail_orphaned_job(manager, id, kDownloadTaskFailedPrefix +
                                         exception_text(std::current_exception()));
    }
  };
  // If spawning itself throws, for instance std::thread raising std::system_error under
  // spawn_detached, the job is failed with kCannotStartDownloadTaskPrefix instead of staying
  // active with no task.
  try {
    manager.spawn(std::move(guarded));
  } catch (...) {
    fail_orphaned_job(manager, id, kCannotStartDownloadTaskPrefix +
                                       exception_text(std::current_exception()));
  }
}

void start_transfer(const DownloadManager& manager, std::string id) {
  spawn_job_task(manager, id, [manager, id] { transfer_file(manager, id); });
}

void start_finish_task(const DownloadManager& manager, std::string id) {
  spawn_job_task(manager, id, [manager, id] { finish_download(manager, id); });
}

std::optional<std::string> safe_file_name(std::string_view text) {
  auto slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string_view name = trim_unicode_white_space(text);
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.size() > kMaxFileNameBytes) {
    return std::nullopt;
  }
  if (has_forbidden_character(name)) return std::nullopt;
  // The device check looks at the part before the first dot, so nul.txt and con.tar.gz are
  // refused.
  if (is_reserved_device_name(name.substr(0, name.find('.')))) return std::nullopt;
  return std::string(name);
}

bool job_names_safe(const std::filesystem::path& downloads_dir, const std::string& final_text,
                    const std::string& part_text) {
  const std::filesystem::path final_path(final_text);
  const std::filesystem::path part_path(part_text);
  const std::string final_name = final_path.filename().string();
  if (final_name.empty() || !is_valid_utf8(final_name)) return false;
  // Parents are compared lexically as std::filesystem paths, so a path that reaches downloads_dir
  // through .. or a link does not match.
  if (!final_path.has_parent_path() || !part_path.has_parent_path() ||
      final_path.parent_path() != downloads_dir || part_path.parent_path() != downloads_dir) {
    return false;
  }
  // The final name must come back from safe_file_name unchanged, so a name that would need
  // trimming is refused rather than adjusted. Example: final model.bin requires part
  // model.bin.part.
  if (safe_file_name(final_name) != final_name) return false;
  const std::string part_name = part_path.filename().string();
  return is_valid_utf8(part_name) && part_name == final_name + ".part";
}

bool job_paths_safe(const std::filesystem::path& downloads_dir, const Job& job) {
  // The names are checked before the disk is touched; after that, each path must be absent or a
  // regular file with a single link.
  return job_names_safe(downloads_dir, job.final_path, job.part_path) &&
         absent_or_single_regular_file(std::filesystem::path(job.final_path)) &&
         absent_or_single_regular_file(std::filesystem::path(job.part_path));
}

std::string timestamp_now() { return utc_date_time_now(); }

bool exists_following_links(const std::string& path) {
  struct stat st{};
  // stat follows links, unlike absent_or_single_regular_file, and any stat error counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> file_size_following_links(const std::string& path) {
  struct stat st{};
  // Any stat failure, not only a missing file, gives no size.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ostrand

#include "download/transfer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "blob_store/publish_adopt.h"
#include "download/finish.h"
#include "download/watchers.h"
#include "net/download_request.h"
#include "net/url.h"
#include "text_util.h"

namespace ostrand {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kFlagPoll{100};
constexpr milliseconds kPublishInterval{400};
constexpr seconds kSpeedWindow{5};
constexpr seconds kEstimateAfter{15};
constexpr seconds kSlowBeforeWithholding{10};
constexpr seconds kBackBeforeRelease{5};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A .part that is not there counts as removed.
std::expected<void, IoError> remove_part_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

// The job's bytesTotal, read under the table lock without copying the whole job (done for
// every piece of the body).
std::optional<std::uint64_t> current_bytes_total(const DownloadManager& manager,
                                                 std::string_view id) {
  std::lock_guard lock(manager.table->mutex);
  for (const Job& job : manager.table->jobs) {
    if (job.id == id) return job.bytes_total;
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t to_u64_saturating(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void fail_and_release(const DownloadManager& manager, const std::string& id, std::string reason) {
  fail_job(manager, id, std::move(reason));
  release_queued_behind(manager);
}

// "bytes {first}-{last}/{total or *}".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  auto dash = text.find('-');
  auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parse_decimal(text.substr(0, dash));
  auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
  std::string_view total_text = text.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  if (total_text != "*") {
    range.total = parse_decimal(total_text);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// Clears what a job keeps of its transfer, for a fetch from zero.
void reset_transfer_state(Job& job) {
  job.bytes_done = 0;
  job.resumable = false;
  job.resumed_at_pct.reset();
  job.etag.reset();
  job.bytes_verified_on_disk = false;
}

// The open file is a regular file with exactly one link.
bool single_regular_file(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Opens the .part for writing without appending, checks that it is a regular file with one
// link, and syncs it to disk.
std::expected<void, IoError> check_part_file(const std::string& part_path) {
  auto opened = open_private_file(part_path, /*write=*/true, /*append=*/false);
  if (!opened) return std::unexpected(opened.error());
  if (!single_regular_file(opened->get())) {
    return std::unexpected(IoError{EACCES, kUnsafeModelFilePath});
  }
  if (::fsync(opened->get()) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

// Why the body stopped before its end, when we stopped it.
enum class BodyStop { none, flags, offline, too_large, write_failed };

// One run of the transfer. It is the reader of the download request: the answer's head is
// judged in on_answer, the body is written in on_data, and stop_requested is the 100 ms
// poller that watches the pause and cancel flags and the stall timer.
class TransferRun : public DownloadReader {
 public:
  TransferRun(const DownloadManager& manager, const std::string& id, const TransferEnv& env)
      : manager_(manager), id_(id), env_(env) {}

  void run();

  bool on_answer(const DownloadAnswer& answer) override;
  bool on_data(std::string_view piece) override;
  bool stop_requested() override;

 private:
  bool flags_raised() const { return control_->cancel.load() || control_->pause.load(); }
  // Steps of the start of a run; false when the run ended there.
  bool start();
  // 200 and 206: the checks before the body and the opening of the .part file; false when
  // the run ended there.
  bool prepare_body(const DownloadAnswer& answer);
  // The answer is of another version of the file than the kept bytes: the .part goes and the
  // job waits in hashResume (or fails, when the .part cannot be deleted).
  void drop_changed_part();
  // The .part and the answer's announced body, placed at `start`, fit below the cap;
  // otherwise the .part is deleted and the job fails.
  bool within_cap(const HttpResponseHead& head, std::uint64_t start);
  void keep_completion_token(const DownloadAnswer& answer);
  // Deletes the .part file. When it cannot, the job fails with "couldn't delete the file:
  // {}" and the queue moves on: a .part that the job believes gone must never be appended
  // to, nor hashed or asked for again.
  bool remove_part_or_fail();
  // Puts the store's copy of the content in the .part file when the store holds it.
  bool adopt_from_store_instead();
  void finish_adopted();
  void after_body(const DownloadOutcome& outcome);
  void finish_after_body(std::expected<void, IoError> synced);
  void handle_refused_range();
  bool part_holds_whole_file() const {
    return job_.bytes_total && part_length_ == *job_.bytes_total;
  }
  void verify_whole_part();
  // Drops the .part and the job's transfer fields and starts a new transfer task, which
  // fetches the file from zero; the job stays active meanwhile.
  void restart_from_zero_in_new_task();
  // The stall rule's end (no answer or no piece for 180 seconds): the job goes offline with
  // `bytes_done` and the offline watcher takes over.
  void go_offline(std::uint64_t bytes_done);
  void speed_step();
  void fire_stall_timer(Clock::time_point now);

  const DownloadManager& manager_;
  const std::string& id_;
  const TransferEnv& env_;
  Job job_;
  std::shared_ptr<JobControl> control_;

  bool was_interrupted_ = false;
  std::uint64_t part_length_ = 0;
  std::uint32_t retries_ = 0;
  std::uint64_t cap_ = kMaxDownloadBytes;
  // This run's claim on its content in the shared store, held to the end of the run.
  std::optional<StoreLock> store_claim_;

  // Per request.
  bool ended_ = false;          // the run ended while judging the answer
  bool adopted_ = false;        // the store supplied the file; the answer was dropped
  bool stop_seen_ = false;      // the poller stopped a request for the flags
  std::optional<std::uint64_t> retry_wait_;

  // The wait for the answer and the body.
  bool in_body_ = false;
  UniqueFd file_;
  BodyStop stop_ = BodyStop::none;
  IoError write_error_;
  std::uint64_t written_ = 0;
  SpeedMeter speed_;
  // The stall clock: when the request was sent, then when the last piece arrived.
  Clock::time_point last_publish_{}, last_data_{};
  int stall_expiries_ = 0;  // timer expiries since the request or the last piece
};

void TransferRun::run() {
  if (!start()) return;
  if (part_holds_whole_file()) return verify_whole_part();
  for (;;) {
    ended_ = false;
    adopted_ = false;
    stop_seen_ = false;
    retry_wait_.reset();
    stop_ = BodyStop::none;
    // The stall rule also covers the wait for the answer's head.
    last_data_ = env_.now();
    stall_expiries_ = 0;
    auto sent = send_download_request(manager_.net, job_.url, job_.file_name, part_length_,
                                      job_.etag, *this);
    if (!sent) {
      if (stop_seen_ && check_pause_or_cancel(manager_, id_)) {
        release_queued_behind(manager_);
        return;
      }
      if (stop_ == BodyStop::offline) return go_offline(part_length_);
      settle_transport_failure(manager_, id_, sent.error(), env_);
      return;
    }
    if (adopted_) return finish_adopted();
    if (ended_) return;
    const HttpResponseHead& head = sent->answer.head;
    if (retry_wait_) {
      ++retries_;
      const std::uint64_t wait = *retry_wait_;
      update_job(manager_, id_, SaveMode::throttled, [&](Job& job) {
        job.fail_reason = utf8_lossy(busy_retry_note(head, wait, retries_));
      });
      for (milliseconds left = seconds(wait); left.count() > 0;) {
        if (check_pause_or_cancel(manager_, id_)) {
          release_queued_behind(manager_);
          return;
        }
        const milliseconds step = std::min(left, kFlagPoll);
        env_.sleep(step);
        left -= step;
      }
      if (!find_job(manager_, id_)) return;
      continue;
    }
    if (sent->accepted) return after_body(*sent);
    // Neither 200 nor 206, and not retried.
    keep_completion_token(sent->answer);
    if (head.status == 416) {
      if (!within_cap(head, 0)) return;
      return handle_refused_range();
    }
    return fail_and_release(manager_, id_, http_status_text(head, env_.wall_now()));
  }
}

bool TransferRun::start() {
  auto found = find_job(manager_, id_);
  if (!found) return false;
  job_ = std::move(*found);
  // URLs from outside are fetched only when the URL rule allows them; downloads.json and the
  // plan are both outside.
  if (!url_allowed(job_.url)) {
    fail_and_release(manager_, id_, kUrlNotAllowed);
    return false;
  }
  if (!job_paths_safe(downloads_directory(manager_), job_)) {
    fail_and_release(manager_, id_, kUnsafeModelFilePath);
    return false;
  }
  if (job_.bytes_total && (*job_.bytes_total == 0 || *job_.bytes_total > kMaxDownloadBytes)) {
    fail_and_release(manager_, id_, kUnsupportedDownloadSize);
    return false;
  }
  cap_ = job_.bytes_total.value_or(kMaxDownloadBytes);
  control_ = job_control(manager_, id_);
  if (check_pause_or_cancel(manager_, id_)) return false;
  was_interrupted_ = job_.state == JobState::interrupted;

  part_length_ = file_size_following_links(job_.part_path).value_or(0);
  if (part_length_ != job_.bytes_done) {
    update_job(manager_, id_, SaveMode::throttled,
               [this](Job& job) { job.bytes_done = part_length_; });
  }
  if (job_.bytes_total && *job_.bytes_total > 0 && part_length_ < *job_.bytes_total) {
    auto required = space_with_margin(*job_.bytes_total - part_length_);
    auto available = env_.free_space(downloads_directory(manager_));
    if (!required || (available && *available < *required)) {
      set_job_state(manager_, id_, JobState::disk_full);
      spawn_disk_watcher(manager_, id_, env_);
      return false;
    }
  }
  if (!was_interrupted_) set_job_state(manager_, id_, JobState::connecting);
  // None without a store root (the store is off as shipped) or a usable expected digest.
  store_claim_ = lock_store_digest(manager_.store_root, job_.expected_sha256);
  if (check_pause_or_cancel(manager_, id_)) {
    release_queued_behind(manager_);
    return false;
  }
  retries_ = 0;
  return true;
}

void TransferRun::keep_completion_token(const DownloadAnswer& answer) {
  if (answer.completion_token) {
    put_completion_token(manager_, id_, *answer.completion_token);
  } else {
    (void)take_completion_token(manager_, id_);
  }
}

bool TransferRun::on_answer(const DownloadAnswer& answer) {
  const HttpResponseHead& head = answer.head;
  if (auto wait = busy_retry_wait(head, retries_, env_.random_bit(), env_.wall_now())) {
    retry_wait_ = wait;
    return false;
  }
  if (head.status != 200 && head.status != 206) return false;
  return prepare_body(answer);
}

bool TransferRun::prepare_body(const DownloadAnswer& answer) {
  const HttpResponseHead& head = answer.head;
  const bool partial = head.status == 206;
  auto end_with = [this](std::string reason) {
    fail_and_release(manager_, id_, std::move(reason));
    ended_ = true;
    return false;
  };
  keep_completion_token(answer);

  const std::uint64_t start = partial ? part_length_ : 0;
  if (!within_cap(head, start)) {
    ended_ = true;
    return false;
  }
  const std::optional<std::uint64_t> length = head.exact_length();
  // A 206 must start where the .part ends and be of the confirmed file; anything else would
  // be appended in the wrong place.
  if (partial) {
    auto range = visible_header(head, "content-range");
    auto parsed = range ? parse_content_range(*range) : std::nullopt;
    if (!parsed || parsed->first != part_length_ ||
        (parsed->total && job_.bytes_total && *parsed->total != *job_.bytes_total)) {
      return end_with(kDownloadSizeMismatch);
    }
  }
  const std::optional<std::string> answer_etag = visible_header(head, "etag");
  if (length) {
    const bool overflow = *length > std::numeric_limits<std::uint64_t>::max() - start;
    const std::uint64_t expected = overflow ? 0 : *length + start;
    if (overflow || expected > kMaxDownloadBytes ||
        (job_.bytes_total && *job_.bytes_total != expected)) {
      return end_with(kDownloadSizeMismatch);
    }
  }

  if (adopt_from_store_instead()) return false;

  // The storage answered for another version than the one whose bytes are kept. A 206 from
  // a storage that ignores If-Range (or was sent none, for a weak ETag) is caught here,
  // before any of its bytes would be appended to the old ones.
  const bool other_version = job_.etag && answer_etag && *job_.etag != *answer_etag;
  if (partial && other_version) {
    drop_changed_part();
    return false;
  }
  if (!partial) {
    if (part_length_ > 0) {
      if (other_version) {
        drop_changed_part();
        return false;
      }
      if (!remove_part_or_fail()) {
        ended_ = true;
        return false;
      }
      update_job(manager_, id_, SaveMode::forced, [](Job& job) {
        job.bytes_done = 0;
        job.resumable = false;
        job.resumed_at_pct.reset();
      });
      part_length_ = 0;
    }
    const bool ranges = head.header("accept-ranges") == "bytes";
    update_job(manager_, id_, SaveMode::forced, [&](Job& job) {
      job.etag = answer_etag;
      if (length) job.bytes_total = job.bytes_total ? *job.bytes_total : *length;
      job.resumable = job.resumable || ranges;
    });
  } else {
    std::optional<std::uint32_t> percent;
    if (job_.bytes_total && *job_.bytes_total > 0) {
      const double pct = std::floor(static_cast<double>(part_length_) /
                                    static_cast<double>(*job_.bytes_total) * 100.0);
      percent = static_cast<std::uint32_t>(std::clamp(pct, 0.0, 4294967295.0));
    }
    update_job(manager_, id_, SaveMode::forced, [&](Job& job) {
      job.resumable = true;
      if (answer_etag) job.etag = answer_etag;
      if (was_interrupted_) job.resumed_at_pct = percent;
      if (length) {
        job.bytes_total = job.bytes_total ? *job.bytes_total : saturating_add(part_length_, *length);
      }
    });
  }

  set_job_state(manager_, id_, JobState::getting);
  update_job(manager_, id_, SaveMode::throttled, [](Job& job) { job.fail_reason.reset(); });
  if (!job_paths_safe(downloads_directory(manager_), job_)) return end_with(kUnsafeModelFilePath);
  if (auto dir = check_data_dir(downloads_directory(manager_)); !dir) {
    return end_with("unsafe downloads directory: " + dir.error().text);
  }
  auto opened = open_private_file(job_.part_path, /*write=*/true, /*append=*/true);
  if (!opened) {
    fail_on_file_error(manager_, id_, "open", opened.error(), env_);
    ended_ = true;
    return false;
  }
  if (!single_regular_file(opened->get())) return end_with(kUnsafeModelFilePath);
  file_ = std::move(*opened);
  written_ = part_length_;
  const Clock::time_point start_instant = env_.now();
  speed_.start(start_instant, written_);
  last_publish_ = last_data_ = start_instant;
  stall_expiries_ = 0;
  in_body_ = true;
  return true;
}

void TransferRun::drop_changed_part() {
  ended_ = true;
  if (!remove_part_or_fail()) return;
  const std::uint64_t dropped = part_length_;
  update_job(manager_, id_, SaveMode::forced, [dropped](Job& job) {
    job.state = JobState::hash_resume;
    job.cleared_bytes = dropped;
    job.bytes_done = 0;
    job.etag.reset();
    job.bytes_verified_on_disk = false;
  });
  release_queued_behind(manager_);
}

bool TransferRun::within_cap(const HttpResponseHead& head, std::uint64_t start) {
  const std::optional<std::uint64_t> length = head.exact_length();
  if (cap_ >= part_length_ && (!length || (cap_ > start ? cap_ - start : 0) >= *length)) {
    return true;
  }
  if (remove_part_or_fail()) fail_and_release(manager_, id_, kDownloadTooLarge);
  return false;
}

bool TransferRun::remove_part_or_fail() {
  auto removed = remove_part_file(job_.part_path);
  if (!removed) fail_on_file_error(manager_, id_, "delete", removed.error(), env_);
  return removed.has_value();
}

bool TransferRun::adopt_from_store_instead() {
  if (!store_claim_ || file_size_following_links(job_.part_path)) return false;
  if (!adopt_from_store(store_claim_->root, job_.part_path, job_.expected_sha256)) return false;
  adopted_ = true;
  ended_ = true;
  return true;
}

void TransferRun::finish_adopted() {
  // The token belongs to a download that did not happen.
  (void)take_completion_token(manager_, id_);
  if (check_pause_or_cancel(manager_, id_)) return release_queued_behind(manager_);
  const std::uint64_t size = file_size_following_links(job_.part_path).value_or(0);
  update_job(manager_, id_, SaveMode::forced, [size](Job& job) {
    job.bytes_done = size;
    job.bytes_total = size;
    job.bytes_verified_on_disk = true;
  });
  finish_download(manager_, id_);
}

bool TransferRun::on_data(std::string_view piece) {
  if (flags_raised()) {
    stop_ = BodyStop::flags;
    return false;
  }
  last_data_ = env_.now();
  stall_expiries_ = 0;
  if ((cap_ > written_ ? cap_ - written_ : 0) < piece.size()) {
    stop_ = BodyStop::too_large;
    return false;
  }
  if (auto wrote = write_all(file_.get(), piece); !wrote) {
    write_error_ = wrote.error();
    stop_ = BodyStop::write_failed;
    return false;
  }
  written_ += piece.size();
  speed_step();
  return true;
}

bool TransferRun::stop_requested() {
  if (flags_raised()) {
    // Before the answer as in the body: a raised flag ends the request at once.
    if (in_body_) {
      stop_ = BodyStop::flags;
    } else {
      stop_seen_ = true;
    }
    return true;
  }
  const Clock::time_point now = env_.now();
  // The stall timer is armed when the request is sent and anew by every piece, so it expires
  // every 30 seconds of silence, before the answer's head as in its body.
  if (now - last_data_ >= kStallTimer * (stall_expiries_ + 1)) {
    ++stall_expiries_;
    fire_stall_timer(now);
  }
  return stop_ == BodyStop::offline;
}

void TransferRun::fire_stall_timer(Clock::time_point now) {
  const auto silent = std::chrono::duration_cast<seconds>(now - last_data_);
  if (silent >= kOfflineAfterSilence) {
    stop_ = BodyStop::offline;
    return;
  }
  auto job = find_job(manager_, id_);
  if (job && job->state != JobState::stalled) set_job_state(manager_, id_, JobState::stalled);
}

void TransferRun::speed_step() {
  const Clock::time_point now = env_.now();
  const std::optional<std::uint64_t> total = current_bytes_total(manager_, id_);
  const std::uint64_t remaining = total && *total > written_ ? *total - written_ : 0;
  const SpeedReading reading = speed_.step(now, written_, remaining);

  const bool due = now >= last_publish_ && now - last_publish_ >= kPublishInterval;
  if (due || (total && written_ >= *total)) {
    const std::uint64_t written = written_;
    update_job(manager_, id_, SaveMode::throttled, [&](Job& job) {
      job.state = JobState::getting;
      job.bytes_done = written;
      job.speed_bps = reading.speed_bps;
      job.eta_seconds = reading.eta_seconds;
      job.eta_withheld = reading.eta_withheld;
      job.bytes_verified_on_disk = true;
    });
    last_publish_ = now;
  }
}

void TransferRun::after_body(const DownloadOutcome& outcome) {
  in_body_ = false;
  if (!outcome.body_error) {
    std::expected<void, IoError> synced;
    if (::fsync(file_.get()) != 0) synced = std::unexpected(io_error_from_errno(errno));
    file_.reset();
    return finish_after_body(synced);
  }
  switch (stop_) {
    case BodyStop::flags:
      check_pause_or_cancel(manager_, id_);
      release_queued_behind(manager_);
      file_.reset();
      return;
    case BodyStop::offline:
      file_.reset();
      return go_offline(written_);
    case BodyStop::too_large:
      file_.reset();
      if (!remove_part_or_fail()) return;
      return fail_and_release(manager_, id_, kDownloadTooLarge);
    case BodyStop::write_failed:
      file_.reset();
      return fail_on_file_error(manager_, id_, "write", write_error_, env_);
    case BodyStop::none:
      break;
  }
  // The connection broke (or timed out) mid-body: named by the answer's final URL.
  NetFailure failure = classify_transport_error(*outcome.body_error, "download body");
  file_.reset();
  settle_transport_failure(manager_, id_, failure, env_);
}

void TransferRun::go_offline(std::uint64_t bytes_done) {
  update_job(manager_, id_, SaveMode::forced, [bytes_done](Job& job) {
    job.state = JobState::offline;
    job.bytes_done = bytes_done;
  });
  spawn_offline_watcher(manager_, id_, env_);
}

void TransferRun::finish_after_body(std::expected<void, IoError> synced) {
  if (!synced) return fail_on_file_error(manager_, id_, "save", synced.error(), env_);
  const std::uint64_t size = file_size_following_links(job_.part_path).value_or(0);
  auto job = update_job(manager_, id_, SaveMode::forced, [size](Job& j) { j.bytes_done = size; });
  if (job && job->bytes_total && size < *job->bytes_total) {
    return fail_and_release(manager_, id_, kConnectionBroke);
  }
  finish_download(manager_, id_);
}

// A 416. A .part that holds the whole file never gets here (verify_whole_part takes it
// without a request, and a longer one is over the cap), so the kept bytes are dropped and
// the download begins again from zero in a new task.
void TransferRun::handle_refused_range() {
  if (part_length_ > 0) return restart_from_zero_in_new_task();
  if (!remove_part_or_fail()) return;
  update_job(manager_, id_, SaveMode::forced, [](Job& job) { reset_transfer_state(job); });
  fail_and_release(manager_, id_, "server answered 416");
}

// A .part that already holds the job's whole file (a run ended while it was hashed) is made
// durable and verified instead of fetched; only when its digest is wrong is it fetched again.
void TransferRun::verify_whole_part() {
  if (auto checked = check_part_file(job_.part_path); !checked) {
    return fail_on_file_error(manager_, id_, "save", checked.error(), env_);
  }
  if (finish_download(manager_, id_, OnMismatch::hand_back) == FinishOutcome::mismatch_handed_back) {
    restart_from_zero_in_new_task();
  }
}

void TransferRun::restart_from_zero_in_new_task() {
  if (!remove_part_or_fail()) return;
  update_job(manager_, id_, SaveMode::forced, [](Job& job) { reset_transfer_state(job); });
  start_transfer(manager_, id_);
}

std::optional<std::uint64_t> statvfs_free_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

bool system_random_bit() {
  unsigned char byte = 0;
  if (::getrandom(&byte, 1, 0) != 1) return false;
  return (byte & 1) != 0;
}

}  // namespace

void SpeedMeter::start(Clock::time_point now, std::uint64_t bytes) {
  start_instant_ = now;
  start_bytes_ = bytes;
  samples_.clear();
  slow_since_.reset();
  back_since_.reset();
  withheld_ = false;
}

SpeedReading SpeedMeter::step(Clock::time_point now, std::uint64_t written,
                              std::uint64_t remaining) {
  samples_.emplace_back(now, written);
  while (samples_.size() > 2 && now - samples_.front().first > kSpeedWindow) samples_.pop_front();

  const double elapsed = seconds_between(start_instant_, now);
  const double done = written > start_bytes_ ? static_cast<double>(written - start_bytes_) : 0.0;
  const double average = elapsed > 0 ? done / elapsed : 0.0;
  const auto& oldest = samples_.front();
  const auto& newest = samples_.back();
  double recent = average;
  if (oldest.first < newest.first) {
    const double bytes = newest.second > oldest.second
                             ? static_cast<double>(newest.second - oldest.second)
                             : 0.0;
    recent = bytes / seconds_between(oldest.first, newest.first);
  }
  if (average > 0 && recent < 0.5 * average) {
    if (!slow_since_) slow_since_ = now;
    back_since_.reset();
    if (now - *slow_since_ > kSlowBeforeWithholding) withheld_ = true;
  } else {
    slow_since_.reset();
    if (recent >= 0.8 * average && !back_since_) back_since_ = now;
  }
  if (withheld_ && back_since_ && now - *back_since_ >= kBackBeforeRelease) withheld_ = false;

  SpeedReading reading;
  const bool settled = elapsed >= static_cast<double>(kEstimateAfter.count()) && average > 0;
  if (settled && !withheld_) {
    reading.eta_seconds = to_u64_saturating(std::ceil(static_cast<double>(remaining) / average));
  }
  reading.eta_withheld = withheld_ && settled;
  reading.speed_bps = to_u64_saturating(recent);
  return reading;
}

TransferEnv system_transfer_env() {
  TransferEnv env;
  env.now = [] { return Clock::now(); };
  env.wall_now = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  env.free_space = statvfs_free_space;
  env.random_bit = system_random_bit;
  return env;
}

void transfer_file(DownloadManager manager, std::string id) {
  const TransferEnv env = system_transfer_env();
  transfer_file_with(manager, id, env);
}

void transfer_file_with(const DownloadManager& manager, const std::string& id,
                        const TransferEnv& env) {
  TransferRun run(manager, id, env);
  run.run();
}

bool check_pause_or_cancel(const DownloadManager& manager, std::string_view id) {
  auto control = job_control(manager, id);
  if (control->cancel.load()) {
    set_job_state(manager, id, JobState::cancelled);
    return true;
  }
  if (control->pause.load()) {
    set_job_state(manager, id, JobState::paused);
    return true;
  }
  return false;
}

void fail_on_file_error(const DownloadManager& manager, const std::string& id,
                        std::string_view operation, const IoError& error, const TransferEnv& env) {
  if (error.code == ENOSPC) {
    set_job_state(manager, id, JobState::disk_full);
    spawn_disk_watcher(manager, id, env);
    return;
  }
  fail_and_release(manager, id,
                   "couldn't " + std::string(operation) + " the file: " + error.text);
}

}  // namespace ostrand

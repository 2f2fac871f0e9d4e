// The lock that lets one download command at a time use a data directory's job table, and
// the pause of jobs an earlier process left working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/create.h"
#include "download/table_lock.h"
#include "download_fixture.h"
#include "private_files.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using test::DownloadFixture;

// A forked process that takes the table lock, reports it through a pipe, then waits for the
// test's word and runs `then` before it ends (by exit, or by a signal it sends itself). A
// holder never told to finish (a test that ended early) ends without running `then`.
class LockHolder {
 public:
  LockHolder(const fs::path& downloads_json, std::function<void()> then) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      auto lock = lock_download_table(downloads_json, steady_clock::now());
      char state = lock ? 'L' : 'E';
      (void)::write(to_parent[1], &state, 1);
      char go = 0;
      (void)::read(to_child[0], &go, 1);
      if (go != 'g') ::_exit(0);
      // The child is a copy of the test program: it must never go on to run tests itself.
      try {
        then();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    to_child_ = to_child[1];
    char state = 0;
    (void)::read(to_parent[0], &state, 1);
    ::close(to_parent[0]);
    locked_ = state == 'L';
  }

  ~LockHolder() {
    if (to_child_ < 0) return;
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }

  // Lets the holder go on; returns once it has ended.
  void finish() {
    char go = 'g';
    (void)::write(to_child_, &go, 1);
    ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool locked_ = false;
};

using LockResult = std::expected<void, std::string>;

// lock_download_table on a thread of its own, so that a lock that never gives up fails the
// test after 30 seconds instead of hanging it (the thread is then left behind). None when it
// has not returned by then.
std::optional<LockResult> lock_within_30_seconds(const fs::path& downloads_json,
                                                 steady_clock::time_point deadline) {
  auto result = std::make_shared<std::promise<LockResult>>();
  std::future<LockResult> returned = result->get_future();
  std::thread([result, downloads_json, deadline] {
    result->set_value(lock_download_table(downloads_json, deadline));
  }).detach();
  if (returned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::nullopt;
  }
  return returned.get();
}

TEST(LockDownloadTable, SecondProcessWaitsThenReusesTheFinishedJob) {
  DownloadFixture fx;
  test::create_private_dirs(fx.models);
  LockHolder holder(fx.downloads_json, [&] {
    // The first command finishes its download while the second one waits.
    Job done = fx.job("done", JobState::ready);
    test::write_file(done.final_path, "abc");
    fx.save({done});
  });
  ASSERT_TRUE(holder.locked());
  auto late = lock_within_30_seconds(fx.downloads_json,
                                     steady_clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(late.has_value())
      << "the lock was still being waited for 30 s after its deadline had passed";
  EXPECT_EQ(*late, std::unexpected(std::string(kDownloadTimedOut)))
      << "past the deadline while another process holds the lock";

  holder.finish();
  auto lock = lock_within_30_seconds(fx.downloads_json,
                                     steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(lock.has_value()) << "the lock was not taken within 30 s of its release";
  EXPECT_EQ(*lock, LockResult{});

  auto manager = fx.open();
  EXPECT_EQ(pause_stale_jobs(manager), 0u);
  JobRequest request;
  request.bytes_total = 3;
  request.program_id = request.name = "org/model";
  request.file_name = "model.gguf";
  request.url = "http://127.0.0.1:9/files/model.gguf";
  request.expected_sha256 = test::kAbcSha;
  auto reused = resume_or_create_cli_job(manager, request);
  EXPECT_EQ(reused.job.id, "done");
  EXPECT_EQ(reused.job.state, JobState::checking);
  fx.run_tasks();
  EXPECT_EQ(find_job(manager, "done")->state, JobState::ready);
}

TEST(LockDownloadTable, JobLeftActiveByAKilledProcessIsPausedAndResumed) {
  DownloadFixture fx;
  test::create_private_dirs(fx.models);
  LockHolder holder(fx.downloads_json, [&] {
    Job working = fx.job("working", JobState::getting);
    working.speed_bps = 500;
    Job waiting = fx.job("waiting", JobState::queued, "other.gguf");
    waiting.queued_behind = working.name;
    test::write_file(working.part_path, "ab");
    fx.save({working, waiting, fx.job("kept", JobState::mismatch, "kept.gguf")});
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(holder.locked());
  holder.finish();
  ASSERT_EQ(lock_within_30_seconds(fx.downloads_json, steady_clock::now() + std::chrono::minutes(1)),
            LockResult{});

  auto manager = fx.open();
  EXPECT_EQ(pause_stale_jobs(manager), 2u);
  auto working = find_job(manager, "working");
  EXPECT_EQ(working->state, JobState::paused);
  EXPECT_EQ(working->speed_bps, 0u);
  EXPECT_EQ(working->bytes_done, 2u);
  auto waiting = find_job(manager, "waiting");
  EXPECT_EQ(waiting->state, JobState::paused);
  EXPECT_EQ(waiting->queued_behind, std::nullopt);
  EXPECT_EQ(find_job(manager, "kept")->state, JobState::mismatch);
  auto saved = read_jobs_document(test::read_file(fx.downloads_json));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front().state, JobState::paused) << "the pause is saved at once";

  auto resumed = resume_job(manager, "working");
  EXPECT_EQ(resumed->state, JobState::connecting);
  EXPECT_EQ(fx.tasks->size(), 1u);
}

// Without the lock the command could not know which saved jobs another process serves, so a
// lock file that cannot be used is an error with the reason, and nothing is locked.
TEST(LockDownloadTable, AnUnusableLockFileIsAnError) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const fs::path& lock)> make;
    std::string why;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"a directory", [](const fs::path&, const fs::path& lock) { fs::create_directory(lock); },
       system_error_text(EISDIR)},
      {"group-writable",
       [](const fs::path&, const fs::path& lock) {
         test::write_file(lock, "");
         fs::permissions(lock, fs::perms(0620));
       },
       kFileNotPrivate},
      {"owned by another user",
       [](const fs::path&, const fs::path& lock) {
         test::write_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       kFileNotPrivate, true},
      {"a link", [](const fs::path& dir, const fs::path& lock) {
         test::write_file(dir / "elsewhere", "");
         fs::create_symlink(dir / "elsewhere", lock);
       },
       system_error_text(ELOOP)},
      {"in a directory others may write",
       [](const fs::path& dir, const fs::path&) { fs::permissions(dir, fs::perms(0777)); },
       kDataDirNotPrivate},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("row \"%s\" skipped: giving a file away needs root\n", c.name.c_str());
      continue;
    }
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = tmp / "data";
    test::create_private_dirs(dir);
    const fs::path downloads_json = dir / "downloads.json";
    EXPECT_EQ(download_table_lock_path(downloads_json).filename(), "downloads.json.lock");
    c.make(dir, download_table_lock_path(downloads_json));
    EXPECT_EQ(lock_within_30_seconds(downloads_json, steady_clock::now() + std::chrono::minutes(1)),
              LockResult(std::unexpected("cannot lock downloads.json.lock: " + c.why)));
  }
}

}  // namespace
}  // namespace ostrand

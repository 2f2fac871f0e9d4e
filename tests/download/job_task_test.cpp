// Job tasks that end abnormally: a task that throws and a task that cannot be started both
// leave the job failed with the reason, and the next queued job starts, instead of a process
// ended by std::terminate or a job left working with nobody serving it.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "download/create.h"
#include "download/download_fixture.h"
#include "download/finish.h"
#include "download/watchers.h"
#include "support/fake_service.h"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

// Throws once, from the first change that puts the job in `state`.
class ThrowingListener : public JobListener {
 public:
  explicit ThrowingListener(JobState state) : state_(state) {}
  void job_changed(const Job& job) override {
    if (thrown_ || job.id != "j" || job.state != state_) return;
    thrown_ = true;
    throw std::runtime_error("listener failed");
  }

 private:
  JobState state_;
  bool thrown_ = false;
};

// A job "j" for "abc" on the fake storage, and a job "q" queued behind it.
class JobTaskTest : public ::testing::Test {
 protected:
  JobTaskTest() : env_(test::FakeService::direct_env()) {
    service.serve_file("/files/model.gguf", test::StoredFile{.content = "abc", .etag = "\"v1\""});
    watcher_env = system_transfer_env();
    watcher_env.sleep = [](std::chrono::milliseconds) {};
    watcher_env.free_space = [](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
    };
    test::create_private_dirs(fixture.models);
  }
  ~JobTaskTest() override { fixture.tasks->clear(); }

  DownloadManager manager_with(JobState state) {
    Job job = fixture.job("j", state);
    job.url = service.http_url("/files/model.gguf");
    job.bytes_total = 3;
    Job queued = fixture.job("q", JobState::queued, "next.gguf");
    queued.queued_behind = job.name;
    fixture.save({job, queued});
    return fixture.open();
  }

  test::ScopedEnv env_;
  test::FakeService service;
  test::DownloadFixture fixture;
  TransferEnv watcher_env;
};

TEST_F(JobTaskTest, ATaskThatThrowsFailsItsJobAndReleasesTheQueue) {
  struct Case {
    const char* name;
    JobState before;
    bool part_on_disk;
    std::function<void(const DownloadManager&, const TransferEnv&)> start;
    JobState throw_on;
  } cases[] = {
      // Thrown inside the answer's head callback, across the HTTP client.
      {"transfer", JobState::connecting, false,
       [](const DownloadManager& m, const TransferEnv&) { start_transfer(m, "j"); },
       JobState::getting},
      {"verification", JobState::getting, true,
       [](const DownloadManager& m, const TransferEnv&) { start_finish_task(m, "j"); },
       JobState::checking},
      {"offline watcher", JobState::offline, false,
       [](const DownloadManager& m, const TransferEnv& e) { spawn_offline_watcher(m, "j", e); },
       JobState::interrupted},
      {"disk watcher", JobState::disk_full, false,
       [](const DownloadManager& m, const TransferEnv& e) { spawn_disk_watcher(m, "j", e); },
       JobState::interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadManager manager = manager_with(c.before);
    if (c.part_on_disk) test::write_private_file(find_job(manager, "j")->part_path, "abc");
    manager.events.listener = std::make_shared<ThrowingListener>(c.throw_on);
    c.start(manager, watcher_env);
    ASSERT_EQ(fixture.tasks->size(), 1u);
    auto task = std::move(fixture.tasks->front());
    fixture.tasks->clear();
    task();

    auto failed = find_job(manager, "j");
    EXPECT_EQ(failed->state, JobState::failed);
    EXPECT_EQ(failed->fail_reason, "download task failed: listener failed");
    EXPECT_EQ(find_job(manager, "q")->state, JobState::connecting);
    EXPECT_EQ(fixture.tasks->size(), 1u) << "the queued job's transfer";
    fixture.tasks->clear();
    std::filesystem::remove(failed->part_path);
  }
}

TEST_F(JobTaskTest, ATaskThatCannotStartFailsItsJob) {
  struct Case {
    const char* name;
    JobState before;
    std::function<void(const DownloadManager&, const TransferEnv&)> start;
  } cases[] = {
      {"transfer", JobState::paused,
       [](const DownloadManager& m, const TransferEnv&) { start_or_queue_job(m, "j"); }},
      {"verification", JobState::paused,
       [](const DownloadManager& m, const TransferEnv&) { recheck_job_file(m, "j"); }},
      {"offline watcher", JobState::offline,
       [](const DownloadManager& m, const TransferEnv& e) { spawn_offline_watcher(m, "j", e); }},
      {"disk watcher", JobState::disk_full,
       [](const DownloadManager& m, const TransferEnv& e) { spawn_disk_watcher(m, "j", e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadManager manager = manager_with(c.before);
    test::write_private_file(find_job(manager, "j")->part_path, "abc");
    // As std::thread reports a system out of threads.
    int attempts = 0;
    manager.spawn = [&attempts](std::function<void()>) {
      ++attempts;
      throw std::system_error(EAGAIN, std::generic_category());
    };
    c.start(manager, watcher_env);

    const std::string reason = "could not start the download task: Resource temporarily unavailable";
    EXPECT_EQ(find_job(manager, "j")->state, JobState::failed);
    EXPECT_EQ(find_job(manager, "j")->fail_reason, reason);
    // The queued job is released, cannot start either, and fails the same way.
    EXPECT_EQ(find_job(manager, "q")->state, JobState::failed);
    EXPECT_EQ(find_job(manager, "q")->fail_reason, reason);
    EXPECT_EQ(attempts, 2);
    std::filesystem::remove(find_job(manager, "j")->part_path);
  }
}

}  // namespace
}  // namespace ostrand

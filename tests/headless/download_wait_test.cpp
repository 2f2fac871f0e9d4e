// The download road's wait for its job: the states that end it, the time limit with its
// pause, and the final check of the ready file.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download/create.h"
#include "download/download_fixture.h"
#include "headless/download.h"
#include "support/fake_service.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Waits until `done` holds, for at most 30 seconds of real time; whether it held.
template <typename Done>
bool wait_until(Done done) {
  const auto give_up = steady_clock::now() + seconds(30);
  while (!done()) {
    if (steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class JobWait : public ::testing::Test {
 protected:
  test::DownloadFixture fixture;
  steady_clock::time_point start = steady_clock::time_point(std::chrono::hours(500));
  steady_clock::time_point now = start;
  std::vector<milliseconds> sleeps;
  std::vector<std::string> notices;
  // Runs before each poll sleep, with the number of sleeps so far.
  std::function<void(std::size_t)> on_sleep = [](std::size_t) {};

  DownloadWaits waits() {
    DownloadWaits w;
    w.now = [this] { return now; };
    w.notice = [this](std::string_view line) { notices.emplace_back(line); };
    w.poll_sleep = [this](milliseconds wait) {
      sleeps.push_back(wait);
      now += wait;
      on_sleep(sleeps.size());
    };
    return w;
  }

  DownloadManager open_with(const Job& job) {
    fixture.save({job});
    return fixture.open();
  }
};

TEST_F(JobWait, StatesOtherThanWaitingOrReadyEndTheCommand) {
  struct Case {
    JobState state;
    std::optional<std::string> reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {JobState::offline, std::nullopt, "download Offline: None"},
      {JobState::failed, "Unsupported download size.",
       "download Failed: Some(\"Unsupported download size.\")"},
      {JobState::paused, std::nullopt, "download Paused: None"},
      {JobState::disk_full, "need \"5\" bytes", "download DiskFull: Some(\"need \\\"5\\\" bytes\")"},
      {JobState::mismatch, std::nullopt, "download Mismatch: None"},
      {JobState::check_failed, std::nullopt, "download CheckFailed: None"},
      {JobState::partial_vanished, std::nullopt, "download PartialVanished: None"},
      {JobState::hash_resume, std::nullopt, "download HashResume: None"},
      {JobState::cancelled, std::nullopt, "download Cancelled: None"},
      {JobState::unwatched, std::nullopt, "download Unwatched: None"},
      {JobState::check_unavailable, std::nullopt, "download CheckUnavailable: None"},
  };
  for (const auto& c : cases) {
    Job job = fixture.job("dl-1", c.state);
    job.fail_reason = c.reason;
    DownloadManager manager = open_with(job);
    auto waited = wait_for_ready_job(manager, "dl-1", start, waits());
    ASSERT_FALSE(waited.has_value()) << c.text;
    EXPECT_EQ(waited.error(), c.text);
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(JobWait, AJobNotInTheTableHasDisappeared) {
  DownloadManager manager = open_with(fixture.job("dl-1", JobState::ready));
  EXPECT_EQ(wait_for_ready_job(manager, "dl-2", start, waits()).error(), "download disappeared");
}

TEST_F(JobWait, PollsEveryTenthOfASecondUntilTheJobIsReady) {
  DownloadManager manager = open_with(fixture.job("dl-1", JobState::getting));
  on_sleep = [&](std::size_t count) {
    if (count == 2) set_job_state(manager, "dl-1", JobState::checking);
    if (count == 3) set_job_state(manager, "dl-1", JobState::ready);
  };
  auto waited = wait_for_ready_job(manager, "dl-1", start, waits());
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(waited->state, JobState::ready);
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(100), milliseconds(100),
                                               milliseconds(100)}));
}

TEST_F(JobWait, AFailedSaveIsToldOnceAndTheWaitGoesOn) {
  DownloadManager manager = open_with(fixture.job("dl-1", JobState::getting));
  // Others may write this directory, so no save into it passes the directory check.
  const std::filesystem::path shared = fixture.dir / "shared";
  test::create_private_dirs(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(0777));
  manager.table->path = shared / "downloads.json";
  on_sleep = [&](std::size_t count) {
    if (count == 1) set_job_state(manager, "dl-1", JobState::stalled);
    if (count == 3) set_job_state(manager, "dl-1", JobState::checking);
    if (count == 4) set_job_state(manager, "dl-1", JobState::ready);
  };
  auto waited = wait_for_ready_job(manager, "dl-1", start, waits());
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(waited->state, JobState::ready);
  EXPECT_EQ(notices, std::vector<std::string>{
                         "ostrand-desktop: could not save downloads.json: directory must be "
                         "owned by you and not writable by other users; an interrupted download "
                         "may not resume"});
  EXPECT_FALSE(std::filesystem::exists(shared / "downloads.json"));
}

TEST_F(JobWait, TimeLimitPausesAQueuedJobAndKeepsItsBytes) {
  for (JobState state : {JobState::queued, JobState::connecting, JobState::getting,
                         JobState::stalled, JobState::interrupted, JobState::checking}) {
    Job job = fixture.job("dl-1", state);
    if (state == JobState::queued) job.queued_behind = "org/other";
    DownloadManager manager = open_with(job);
    sleeps.clear();
    // 1199.95 s, then exactly 1200 s (not yet too long), then 1200.05 s.
    now = start + seconds(1200) - milliseconds(50);
    DownloadWaits w = waits();
    w.poll_sleep = [this](milliseconds wait) {
      sleeps.push_back(wait);
      now += milliseconds(50);
      // Fails the test rather than spinning for ever on the injected clock.
      if (sleeps.size() > 200) {
        throw std::runtime_error("still polling 10 s after the time limit: the wait for the "
                                 "pause has no end");
      }
    };
    auto waited = wait_for_ready_job(manager, "dl-1", start, w);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), "download timed out after 1200 seconds; partial bytes kept");
    // A working job is given 2 s for its task to save the pause; here no task serves it, so
    // the road gives up after them. A queued job is paused at once.
    const auto stopped_at = start + seconds(1200) + milliseconds(50);
    EXPECT_EQ(now - stopped_at, state == JobState::queued ? seconds(0) : seconds(2))
        << job_state_word(state);
    auto control = job_control(manager, "dl-1");
    EXPECT_TRUE(control->pause.load());
    EXPECT_FALSE(control->cancel.load());
    // A queued job has no task to see the flag, so the road pauses it; a working job's task
    // pauses itself.
    const JobState expected = state == JobState::queued ? JobState::paused : state;
    EXPECT_EQ(find_job(manager, "dl-1")->state, expected) << job_state_word(state);
  }
}

// The process ends with the command, so the pause that the time limit asks for must be on
// disk before the road returns, or the next run finds the job still "connecting".
TEST_F(JobWait, AtTheTimeLimitAWorkingJobsPauseIsSavedBeforeTheRoadEnds) {
  test::ScopedEnv direct(test::FakeService::direct_env());
  test::FakeService service;
  // The file host takes the request and never answers it.
  test::FakeAnswer never;
  never.delay = std::chrono::hours(1);
  service.script("/files/model.gguf", {never});
  Job job = fixture.job("dl-1", JobState::paused);
  job.url = service.http_url("/files/model.gguf");
  job.bytes_total = 3;
  test::create_private_dirs(fixture.models);
  DownloadManager manager = open_with(job);
  // The job's transfer runs on a thread of its own, as in the program.
  auto task_end = std::make_shared<std::promise<void>>();
  std::future<void> task_ended = task_end->get_future();
  manager.spawn = [task_end](std::function<void()> task) {
    std::thread([task_end, task = std::move(task)] {
      task();
      task_end->set_value();
    }).detach();
  };
  ASSERT_EQ(resume_job(manager, "dl-1")->state, JobState::connecting);
  ASSERT_TRUE(wait_until([&] { return !service.requests().empty(); }))
      << "the transfer never asked for the file";

  now = start + seconds(1200) + milliseconds(1);
  DownloadWaits w = waits();
  bool task_silent = false;
  w.poll_sleep = [&](milliseconds wait) {
    sleeps.push_back(wait);
    now += wait;
    // The task looks at the flag on its own clock: give it real time to do so, once.
    if (task_silent) return;
    task_silent = !wait_until([&] { return find_job(manager, "dl-1")->state == JobState::paused; });
  };
  auto waited = wait_for_ready_job(manager, "dl-1", start, w);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "download timed out after 1200 seconds; partial bytes kept");
  auto saved = read_jobs_document(test::read_file(fixture.downloads_json));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front().state, JobState::paused) << "the pause is saved before the road ends";
  EXPECT_FALSE(job_control(manager, "dl-1")->cancel.load());
  ASSERT_EQ(task_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the transfer did not end after its pause";
}

TEST_F(JobWait, FinalCheckOfTheReadyFile) {
  test::create_private_dirs(fixture.models);
  test::write_private_file(fixture.models / "model.gguf", "abc");
  Job job = fixture.job("dl-1", JobState::ready);
  now = start + milliseconds(1234);

  auto line = verified_result_line(job, test::kAbcSha, start, waits());
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(*line, R"({"bytes":3,"elapsedMs":1234,"path":")" + job.final_path +
                       R"(","sha256":")" + test::kAbcSha + R"(","verified":true})");

  test::write_private_file(fixture.models / "model.gguf", "abd");
  EXPECT_EQ(verified_result_line(job, test::kAbcSha, start, waits()).error(),
            "final model failed SHA-256 verification");
  std::filesystem::remove(fixture.models / "model.gguf");
  EXPECT_EQ(verified_result_line(job, test::kAbcSha, start, waits()).error(),
            "final model failed SHA-256 verification");
}

}  // namespace
}  // namespace ostrand

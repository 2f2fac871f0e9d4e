// One transfer run at a time against the fake storage: fresh and resumed downloads, changed
// ETags, refused ranges, busy answers, the stall rule and the two watchers. Clocks, waits and
// the free-space reading are injected, so nothing here waits for real.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "download/download_fixture.h"
#include "download/transfer.h"
#include "download/watchers.h"
#include "net/endpoints.h"
#include "support/fake_service.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::StorageFault;
using test::StoredFile;

FakeAnswer status_answer(int status) {
  FakeAnswer a;
  a.status = status;
  return a;
}

// Every state a job passed through, in order.
struct StateLog : JobListener {
  std::mutex mutex;
  std::vector<JobState> states;
  void job_changed(const Job& job) override {
    std::lock_guard lock(mutex);
    if (states.empty() || states.back() != job.state) states.push_back(job.state);
  }
  bool saw(JobState state) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

std::string file_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : env_(test::FakeService::direct_env()) {
    env.now = [this] { return std::chrono::steady_clock::time_point(clock_ms.load() * 1ms); };
    env.wall_now = [] { return std::chrono::system_clock::now(); };
    env.sleep = [this](std::chrono::milliseconds d) {
      slept += d;
      clock_ms += d.count();
    };
    env.free_space = [this](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      const std::int64_t bytes = free_space.load();
      if (bytes < 0) return std::nullopt;
      return static_cast<std::uint64_t>(bytes);
    };
    env.random_bit = [] { return false; };
    service.watch_ledger(fixture.dir / "egress.jsonl");
  }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  // Tasks left unrun hold copies of the manager, whose spawner holds the task list.
  ~TransferTest() override { fixture.tasks->clear(); }

  // A job for the stored file at `path` on the fake storage, saved and loaded into a manager.
  DownloadManager manager_with(Job job) {
    fixture.save({job});
    DownloadManager manager = fixture.open();
    manager.events.listener = log;
    test::create_private_dirs(fixture.models);
    return manager;
  }

  Job job_for(const std::string& content, JobState state = JobState::connecting) {
    Job job = fixture.job("dl-1", state);
    job.url = service.http_url("/files/model.gguf");
    job.expected_sha256 = sha256_hex(content);
    job.bytes_total = content.size();
    return job;
  }

  void serve(const std::string& content, const std::string& etag = "\"v1\"") {
    service.serve_file("/files/model.gguf", StoredFile{.content = content, .etag = etag});
  }

  void place_part(const Job& job, const std::string& bytes) {
    test::write_private_file(job.part_path, bytes);
  }

  std::vector<test::ReceivedRequest> file_requests() const {
    std::vector<test::ReceivedRequest> out;
    for (auto& r : service.requests()) {
      if (r.path == "/files/model.gguf") out.push_back(r);
    }
    return out;
  }

  test::ScopedEnv env_;
  test::DownloadFixture fixture;
  test::FakeService service{{"files.ostrand.test"}};
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
  std::atomic<std::int64_t> clock_ms{1000000};
  std::chrono::milliseconds slept{0};
  std::atomic<std::int64_t> free_space{-1};  // -1: unknown
  TransferEnv env;
};

TEST_F(TransferTest, AFreshDownloadIsVerifiedAndCommitted) {
  const std::string content = file_bytes(300000);
  serve(content);
  Job job = job_for(content);
  job.etag = "\"saved\"";  // nothing on disk: no Range and no If-Range all the same
  auto manager = manager_with(job);
  transfer_file_with(manager, "dl-1", env);

  auto done = find_job(manager, "dl-1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::ready) << done->fail_reason.value_or("");
  EXPECT_EQ(test::read_file(job.final_path), content);
  EXPECT_FALSE(std::filesystem::exists(job.part_path));
  EXPECT_EQ(done->bytes_done, content.size());
  EXPECT_EQ(done->etag, "\"v1\"");
  EXPECT_TRUE(done->resumable);
  auto seen = file_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("range"), "");
  EXPECT_EQ(seen[0].header("if-range"), "");
  EXPECT_TRUE(log->saw(JobState::getting));
  EXPECT_TRUE(log->saw(JobState::checking));
}

TEST_F(TransferTest, ADroppedConnectionIsResumedWithRangeAndIfRange) {
  const std::string content = file_bytes(200000);
  serve(content);
  service.add_storage_faults("/files/model.gguf", {StorageFault{.close_after_bytes = 70000}});
  Job job = job_for(content);
  auto manager = manager_with(job);

  // The origin still answers (404 at "/"), so the broken body fails the job.
  transfer_file_with(manager, "dl-1", env);
  auto broken = find_job(manager, "dl-1");
  ASSERT_EQ(broken->state, JobState::failed);
  EXPECT_EQ(broken->fail_reason,
            "unreachable: download body at 127.0.0.1 (direct): response body interrupted");
  EXPECT_EQ(broken->bytes_done, 70000u);
  EXPECT_EQ(std::filesystem::file_size(job.part_path), 70000u);

  // The next run asks for the rest of the same version.
  set_job_state(manager, "dl-1", JobState::interrupted);
  transfer_file_with(manager, "dl-1", env);
  auto done = find_job(manager, "dl-1");
  EXPECT_EQ(done->state, JobState::ready) << done->fail_reason.value_or("");
  EXPECT_EQ(test::read_file(job.final_path), content);
  EXPECT_EQ(done->resumed_at_pct, 35u);
  auto seen = file_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("range"), "bytes=70000-");
  EXPECT_EQ(seen[1].header("if-range"), "\"v1\"");
}

TEST_F(TransferTest, AChangedFileOnResume) {
  const std::string content = file_bytes(50000);
  struct Case {
    const char* name;
    std::optional<std::string> saved_etag;
    bool ranges;
    bool if_range;
    JobState end;
  } cases[] = {
      // Both ETags known and different: the kept bytes were of another version.
      {"changed etag", "\"v0\"", true, true, JobState::hash_resume},
      // The storage ignores If-Range and sends the rest of its new version with 206.
      {"206 of another version", "\"v0\"", true, false, JobState::hash_resume},
      // A weak ETag goes into no If-Range; the 206 shows the version all the same.
      {"weak etag, 206 of another version", "W/\"v0\"", true, true, JobState::hash_resume},
      // A server that ignores ranges, and no saved ETag to compare: the whole file is taken
      // in the same run.
      {"no saved etag", std::nullopt, false, true, JobState::ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.serve_file("/files/model.gguf", StoredFile{.content = content,
                                                       .etag = "\"v1\"",
                                                       .ranges = c.ranges,
                                                       .if_range = c.if_range});
    log = std::make_shared<StateLog>();
    Job job = job_for(content);
    job.etag = c.saved_etag;
    job.bytes_done = 1234;
    auto manager = manager_with(job);
    place_part(job, std::string(1234, 'z'));
    transfer_file_with(manager, "dl-1", env);
    auto after = find_job(manager, "dl-1");
    EXPECT_EQ(after->state, c.end) << after->fail_reason.value_or("");
    if (c.end == JobState::hash_resume) {
      EXPECT_EQ(after->cleared_bytes, 1234u);
      EXPECT_EQ(after->bytes_done, 0u);
      EXPECT_EQ(after->etag, std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(job.part_path));
      EXPECT_FALSE(log->saw(JobState::getting)) << "no byte of the answer was taken";
    } else {
      EXPECT_EQ(test::read_file(job.final_path), content);
    }
    EXPECT_EQ(file_requests().back().header("range"), "bytes=1234-");
    std::filesystem::remove(job.final_path);
  }
}

TEST_F(TransferTest, RefusedRanges) {
  const std::string content = file_bytes(4000);
  serve(content);

  // The server refuses a range of a shorter file: the .part goes and a new run starts at 0.
  service.add_storage_faults("/files/model.gguf",
                             {StorageFault{.answer = status_answer(416)}});
  Job job = job_for(content);
  auto manager = manager_with(job);
  place_part(job, content.substr(0, 1000));
  transfer_file_with(manager, "dl-1", env);
  auto reset = find_job(manager, "dl-1");
  EXPECT_EQ(reset->bytes_done, 0u);
  EXPECT_FALSE(std::filesystem::exists(job.part_path));
  ASSERT_EQ(fixture.tasks->size(), 1u);  // the new transfer task
  fixture.run_tasks();
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::ready);
  EXPECT_EQ(file_requests().back().header("range"), "");

  // Nothing kept and the server still refuses.
  std::filesystem::remove(job.final_path);
  service.add_storage_faults("/files/model.gguf",
                             {StorageFault{.answer = status_answer(416)}});
  manager = manager_with(job);
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->fail_reason, "server answered 416");

  // A .part longer than the whole file is refused too, and is not worth verifying.
  manager = manager_with(job);
  place_part(job, content + "extra");
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(file_requests().back().header("range"), "bytes=4005-");
  EXPECT_EQ(find_job(manager, "dl-1")->fail_reason, "download exceeds the expected or maximum size");
  EXPECT_FALSE(std::filesystem::exists(job.part_path));
}

// A run that ended while the whole file was being hashed left it in the .part.
TEST_F(TransferTest, AWholePartIsVerifiedWithoutARequest) {
  const std::string content = file_bytes(4000);
  // A storage that ignores ranges would send the whole file again to any request.
  service.serve_file("/files/model.gguf",
                     StoredFile{.content = content, .etag = "\"v1\"", .ranges = false});
  struct Case {
    const char* name;
    std::string part;
    std::optional<std::string> expected_sha256;
    JobState after_run;  // the state the run leaves
    std::size_t new_tasks;
  } cases[] = {
      {"right bytes", content, sha256_hex(content), JobState::ready, 0},
      // Kept checking (active, so no queued job starts) for a new task that fetches from zero.
      {"wrong bytes", file_bytes(3999) + "#", sha256_hex(content), JobState::checking, 1},
      // No digest to compare with: the check cannot run, as in any verification.
      {"no digest", content, std::nullopt, JobState::check_failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = job_for(content, JobState::checking);
    job.expected_sha256 = c.expected_sha256;
    job.etag = "\"v1\"";
    auto manager = manager_with(job);
    place_part(job, c.part);
    const std::size_t requests_before = file_requests().size();
    transfer_file_with(manager, "dl-1", env);
    auto after = find_job(manager, "dl-1");
    EXPECT_EQ(after->state, c.after_run) << after->fail_reason.value_or("");
    EXPECT_EQ(file_requests().size(), requests_before);
    ASSERT_EQ(fixture.tasks->size(), c.new_tasks);
    if (c.new_tasks > 0) {
      EXPECT_FALSE(std::filesystem::exists(job.part_path));
      EXPECT_EQ(after->bytes_done, 0u);
      EXPECT_EQ(after->etag, std::nullopt);
      fixture.run_tasks();
      const auto seen = file_requests();
      ASSERT_EQ(seen.size(), requests_before + 1);
      EXPECT_EQ(seen.back().header("range"), "");
      EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::ready);
    }
    if (find_job(manager, "dl-1")->state == JobState::ready) {
      EXPECT_EQ(test::read_file(job.final_path), content);
      EXPECT_FALSE(std::filesystem::exists(job.part_path));
    }
    std::filesystem::remove(job.final_path);
    std::filesystem::remove(job.part_path);
  }
}

TEST_F(TransferTest, A206MustStartWhereThePartEnds) {
  const std::string content = file_bytes(1000);
  serve(content);
  struct Case {
    const char* content_range;
  } cases[] = {{"bytes 400-899/1000"}, {"bytes 500-999/2000"}, {"bytes 500-999"}, {"bytes */1000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_range);
    service.add_storage_faults("/files/model.gguf",
                               {StorageFault{.content_range = c.content_range}});
    Job job = job_for(content);
    auto manager = manager_with(job);
    place_part(job, content.substr(0, 500));
    transfer_file_with(manager, "dl-1", env);
    auto after = find_job(manager, "dl-1");
    EXPECT_EQ(after->state, JobState::failed);
    EXPECT_EQ(after->fail_reason, "The download size does not match the confirmed file.");
    EXPECT_EQ(test::read_file(job.part_path), content.substr(0, 500));
  }
}

TEST_F(TransferTest, SizeGuards) {
  const std::string content = file_bytes(1000);
  serve(content);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bytes_total;
    std::string part;
    std::string reason;
    bool part_kept;
  } cases[] = {
      {"zero total", 0, "", "Unsupported download size.", true},
      {"above 2^40", (std::uint64_t{1} << 40) + 1, "", "Unsupported download size.", true},
      {"confirmed size differs", 1001, "", "The download size does not match the confirmed file.",
       true},
      {"more than the cap", 900, std::string(100, 'a'),
       "download exceeds the expected or maximum size", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = job_for(content);
    job.bytes_total = c.bytes_total;
    auto manager = manager_with(job);
    if (!c.part.empty()) place_part(job, c.part);
    transfer_file_with(manager, "dl-1", env);
    auto after = find_job(manager, "dl-1");
    EXPECT_EQ(after->state, JobState::failed);
    EXPECT_EQ(after->fail_reason, c.reason);
    if (!c.part.empty()) {
      EXPECT_EQ(std::filesystem::exists(job.part_path), c.part_kept);
    }
    std::filesystem::remove(job.part_path);
  }
}

TEST_F(TransferTest, AUrlThatTheRuleRefusesIsNeverFetched) {
  Job job = job_for("x");
  job.url = "http://files.example.test/model.gguf";
  auto manager = manager_with(job);
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->fail_reason, "url not allowed");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(fixture.dir / "egress.jsonl"));
}

TEST_F(TransferTest, BusyStorageIsAskedAgainAfterItsWait) {
  const std::string content = file_bytes(2000);
  serve(content);
  auto busy = [](int status, std::string retry_after) {
    FakeAnswer a = status_answer(status);
    if (!retry_after.empty()) a.headers.emplace_back("Retry-After", retry_after);
    return StorageFault{.answer = a};
  };
  // Seconds, then an HTTP date 30 s ahead, then no header at all: 7 + 30 + 10 seconds.
  const auto ahead = std::chrono::system_clock::now() + 30s;
  const std::time_t t = std::chrono::system_clock::to_time_t(ahead);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  service.add_storage_faults("/files/model.gguf",
                             {busy(503, "7"), busy(429, date), busy(502, "")});
  Job job = job_for(content);
  auto manager = manager_with(job);
  env.wall_now = [ahead] { return ahead - 30s; };
  transfer_file_with(manager, "dl-1", env);
  auto done = find_job(manager, "dl-1");
  EXPECT_EQ(done->state, JobState::ready) << done->fail_reason.value_or("");
  EXPECT_EQ(done->fail_reason, std::nullopt);
  EXPECT_EQ(slept, 47s);
  EXPECT_EQ(file_requests().size(), 4u);

  // A fourth busy answer in one run is not retried.
  std::filesystem::remove(job.final_path);
  service.add_storage_faults("/files/model.gguf",
                             {busy(503, ""), busy(503, ""), busy(503, ""), busy(503, "3")});
  manager = manager_with(job_for(content));
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->fail_reason,
            "server answered 503 from 127.0.0.1; retry after 3 seconds");
}

TEST_F(TransferTest, CancelDuringABusyWait) {
  const std::string content = file_bytes(2000);
  serve(content);
  service.add_storage_faults("/files/model.gguf",
                             {StorageFault{.answer = status_answer(503)}});
  auto manager = manager_with(job_for(content));
  int steps = 0;
  env.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_LE(d, 100ms);
    if (++steps == 3) job_control(manager, "dl-1")->cancel = true;
  };
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::cancelled);
  EXPECT_EQ(steps, 3);
}

TEST_F(TransferTest, NotEnoughFreeSpaceWaitsForTheDiskWatcher) {
  const std::string content = file_bytes(1000);
  serve(content);
  Job job = job_for(content);
  job.bytes_done = 400;
  auto manager = manager_with(job);
  place_part(job, content.substr(0, 400));
  free_space = 659;  // 600 still needed, plus a tenth
  // The watcher measures every 5 seconds; 660 bytes are free before its third check.
  int checks = 0;
  env.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 5s);
    if (++checks == 3) free_space = 660;
  };
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::disk_full);
  EXPECT_TRUE(file_requests().empty());
  ASSERT_EQ(fixture.tasks->size(), 1u);
  fixture.run_tasks();
  EXPECT_EQ(checks, 3);
  auto done = find_job(manager, "dl-1");
  EXPECT_EQ(done->state, JobState::ready) << done->fail_reason.value_or("");
  EXPECT_TRUE(log->saw(JobState::interrupted));
  EXPECT_EQ(done->resumed_at_pct, 40u);
  EXPECT_EQ(file_requests().back().header("range"), "bytes=400-");
}

TEST_F(TransferTest, TheOfflineWatcherResumesWhenTheOriginAnswersAgain) {
  test::ScopedEnv proxied(service.proxy_env());
  const std::string content = file_bytes(5000);
  service.serve_file("/files/model.gguf", StoredFile{.content = content, .etag = "\"v1\""});
  Job job = job_for(content);
  job.url = "https://files.ostrand.test/files/model.gguf";
  job.bytes_done = 1000;
  auto manager = manager_with(job);
  place_part(job, content.substr(0, 1000));

  // The network is gone: the proxy refuses every tunnel, so the request and the probe fail.
  // The watcher probes every 10 seconds; the network comes back before its second probe.
  service.refuse_connect(502);
  int probes = 0;
  env.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 10s);
    if (++probes == 2) service.refuse_connect(0);
  };
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::offline);
  ASSERT_EQ(fixture.tasks->size(), 1u);
  fixture.run_tasks();
  EXPECT_EQ(probes, 2);
  auto done = find_job(manager, "dl-1");
  EXPECT_EQ(done->state, JobState::ready) << done->fail_reason.value_or("");
  EXPECT_EQ(done->resumed_at_pct, 20u);
  EXPECT_EQ(test::read_file(job.final_path), content);
  auto seen = file_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("range"), "bytes=1000-");
  EXPECT_TRUE(seen[0].tls);
}

TEST_F(TransferTest, TheServiceRedirectsTokenIsKeptForTheJob) {
  test::ScopedEnv proxied(service.proxy_env());
  const std::string content = file_bytes(3000);
  service.serve_file("/files/model.gguf", StoredFile{.content = content, .etag = "\"v1\""});
  FakeAnswer redirect = status_answer(302);
  redirect.headers = {{"Location", "https://files.ostrand.test/files/model.gguf"},
                      {"x-ostrand-completion-token", "tok-1"}};
  service.script("/api/downloads/abc/model.gguf", {redirect});
  Job job = job_for(content);
  job.url = std::string(service_base_url()) + "/api/downloads/abc/model.gguf";
  auto manager = manager_with(job);
  // The body breaks, so the token stays for the next run (the finish step would take it).
  service.add_storage_faults("/files/model.gguf", {StorageFault{.close_after_bytes = 100}});
  transfer_file_with(manager, "dl-1", env);
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::failed);
  EXPECT_EQ(take_completion_token(manager, "dl-1"), CompletionToken{"tok-1"});
}

TEST_F(TransferTest, AFailureWithoutATransportErrorFailsTheJobWithoutAProbe) {
  test::ScopedEnv proxied(service.proxy_env());
  FakeAnswer redirect = status_answer(302);
  redirect.headers = {{"Location", "http://files.example.test/model.gguf"}};
  service.script("/api/downloads/abc/model.gguf", {redirect});
  Job job = job_for("abc");
  job.url = std::string(service_base_url()) + "/api/downloads/abc/model.gguf";
  auto manager = manager_with(job);
  transfer_file_with(manager, "dl-1", env);
  auto after = find_job(manager, "dl-1");
  EXPECT_EQ(after->state, JobState::failed);
  EXPECT_EQ(after->fail_reason, "download request/redirect: redirect away from https refused");
  for (const auto& r : service.requests()) EXPECT_NE(r.path, "/");
  EXPECT_TRUE(fixture.tasks->empty());
}

TEST_F(TransferTest, APausedOfflineJobIsNotResumed) {
  Job job = job_for("abc", JobState::offline);
  auto manager = manager_with(job);
  job_control(manager, "dl-1")->pause = true;
  EXPECT_FALSE(resume_after_wait(manager, "dl-1", JobState::offline));
  job_control(manager, "dl-1")->pause = false;
  EXPECT_FALSE(resume_after_wait(manager, "dl-1", JobState::disk_full));
  EXPECT_TRUE(resume_after_wait(manager, "dl-1", JobState::offline));
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::interrupted);
}

TEST_F(TransferTest, SilenceMakesTheJobStalledThenOffline) {
  const std::string content = file_bytes(100000);
  serve(content);
  service.add_storage_faults("/files/model.gguf", {StorageFault{.stall_after_bytes = 30000}});
  Job job = job_for(content);
  auto manager = manager_with(job);
  // Every reading of the clock moves it 7 seconds on, so the 100 ms poller sees the silence
  // grow quickly.
  env.now = [this] { return std::chrono::steady_clock::time_point((clock_ms += 7000) * 1ms); };
  transfer_file_with(manager, "dl-1", env);
  service.release_stalls();
  auto after = find_job(manager, "dl-1");
  EXPECT_EQ(after->state, JobState::offline);
  EXPECT_EQ(after->bytes_done, 30000u);
  EXPECT_EQ(std::filesystem::file_size(job.part_path), 30000u);
  EXPECT_TRUE(log->saw(JobState::stalled));
  EXPECT_EQ(fixture.tasks->size(), 1u);  // the offline watcher
}

TEST_F(TransferTest, AShortSilenceIsAStallThatEndsWithTheNextPiece) {
  const std::string content = file_bytes(100000);
  serve(content);
  service.add_storage_faults("/files/model.gguf", {StorageFault{.stall_after_bytes = 30000}});
  Job job = job_for(content);
  auto manager = manager_with(job);
  // The storage goes quiet for 35 seconds of the injected clock, then sends the rest.
  std::thread storage_clock([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    auto wait_for = [&](auto done) {
      while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    };
    std::error_code ec;
    wait_for([&] { return std::filesystem::file_size(job.part_path, ec) == 30000; });
    clock_ms += 31000;
    wait_for([&] { return log->saw(JobState::stalled); });
    clock_ms += 4000;
    service.release_stalls();
  });
  transfer_file_with(manager, "dl-1", env);
  storage_clock.join();
  auto done = find_job(manager, "dl-1");
  EXPECT_EQ(done->state, JobState::ready) << done->fail_reason.value_or("");
  EXPECT_EQ(test::read_file(job.final_path), content);
  std::lock_guard lock(log->mutex);
  auto stalled = std::find(log->states.begin(), log->states.end(), JobState::stalled);
  ASSERT_NE(stalled, log->states.end());
  EXPECT_NE(std::find(stalled, log->states.end(), JobState::getting), log->states.end());
  EXPECT_EQ(std::find(log->states.begin(), log->states.end(), JobState::offline),
            log->states.end());
}

TEST_F(TransferTest, APauseStopsTheBody) {
  const std::string content = file_bytes(100000);
  serve(content);
  service.add_storage_faults("/files/model.gguf", {StorageFault{.stall_after_bytes = 10000}});
  Job job = job_for(content);
  auto manager = manager_with(job);
  // Paused once the storage has sent what it will send before it stalls.
  std::thread pauser([&] {
    std::error_code ec;
    while (std::filesystem::file_size(job.part_path, ec) != 10000) std::this_thread::sleep_for(5ms);
    job_control(manager, "dl-1")->pause = true;
  });
  transfer_file_with(manager, "dl-1", env);
  pauser.join();
  service.release_stalls();
  auto after = find_job(manager, "dl-1");
  EXPECT_EQ(after->state, JobState::paused);
  EXPECT_EQ(after->bytes_done, 10000u);
}

// A storage that takes the request and then says nothing. Its answer (a 404) comes only
// after 20 real seconds, so a run that does not stop the wait ends failed, not hung.
FakeAnswer an_answer_that_never_comes() {
  FakeAnswer a = status_answer(404);
  a.delay = 20s;
  return a;
}

// Waits for `done` (or for `gave_up`), at most a minute; for helper threads of a test.
template <typename Done>
void wait_for(Done done, const std::atomic<bool>& gave_up) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done() && !gave_up && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(TransferTest, SilenceBeforeTheAnswerIsAStallThenOffline) {
  const std::string content = file_bytes(10000);
  serve(content);
  service.add_storage_faults("/files/model.gguf",
                             {StorageFault{.answer = an_answer_that_never_comes()}});
  Job job = job_for(content);
  job.bytes_done = 1000;
  auto manager = manager_with(job);
  place_part(job, content.substr(0, 1000));
  // Once the request has arrived, 30 seconds of silence pass on the injected clock, and when
  // the job shows it stalled, 150 more.
  std::atomic<bool> run_ended{false};
  std::thread storage_clock([&] {
    wait_for([&] { return !file_requests().empty(); }, run_ended);
    clock_ms += 30000;
    wait_for([&] { return log->saw(JobState::stalled); }, run_ended);
    clock_ms += 150000;
  });
  transfer_file_with(manager, "dl-1", env);
  run_ended = true;
  storage_clock.join();
  auto after = find_job(manager, "dl-1");
  EXPECT_EQ(after->state, JobState::offline) << after->fail_reason.value_or("");
  EXPECT_EQ(after->bytes_done, 1000u);
  EXPECT_EQ(std::filesystem::file_size(job.part_path), 1000u);
  EXPECT_TRUE(log->saw(JobState::stalled));
  EXPECT_FALSE(log->saw(JobState::getting));
  EXPECT_EQ(fixture.tasks->size(), 1u);  // the offline watcher
  ASSERT_EQ(file_requests().size(), 1u);
  EXPECT_EQ(file_requests()[0].header("range"), "bytes=1000-");
}

TEST_F(TransferTest, PauseAndCancelStopTheWaitForTheAnswer) {
  const std::string content = file_bytes(10000);
  serve(content);
  struct Case {
    const char* name;
    bool cancel;
    JobState end;
  } cases[] = {{"pause", false, JobState::paused}, {"cancel", true, JobState::cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.add_storage_faults("/files/model.gguf",
                               {StorageFault{.answer = an_answer_that_never_comes()}});
    auto manager = manager_with(job_for(content));
    const std::size_t asked_before = file_requests().size();
    // The user stops the job once the storage holds its request.
    std::atomic<bool> run_ended{false};
    std::thread user([&] {
      wait_for([&] { return file_requests().size() > asked_before; }, run_ended);
      auto control = job_control(manager, "dl-1");
      (c.cancel ? control->cancel : control->pause) = true;
    });
    transfer_file_with(manager, "dl-1", env);
    run_ended = true;
    user.join();
    auto after = find_job(manager, "dl-1");
    EXPECT_EQ(after->state, c.end) << after->fail_reason.value_or("");
    EXPECT_TRUE(fixture.tasks->empty());
  }
}

TEST_F(TransferTest, AFullDiskWhileWritingWaitsForSpace) {
  IoError full{ENOSPC, "No space left on device (os error 28)"};
  auto manager = manager_with(job_for("abc"));
  fail_on_file_error(manager, "dl-1", "write", full, env);
  EXPECT_EQ(find_job(manager, "dl-1")->state, JobState::disk_full);
  EXPECT_EQ(fixture.tasks->size(), 1u);
  fail_on_file_error(manager, "dl-1", "write", IoError{EIO, "Input/output error (os error 5)"},
                     env);
  EXPECT_EQ(find_job(manager, "dl-1")->fail_reason,
            "couldn't write the file: Input/output error (os error 5)");
}

// One piece a second: 1000 B/s for 20 s, 100 B/s up to 39 s, then 1500 B/s.
TEST(SpeedMeterTest, EstimateAfter15SecondsWithheldWhileSlowAndReleasedWhenBack) {
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  auto written_at = [](int t) -> std::uint64_t {
    if (t <= 20) return 1000u * t;
    if (t <= 39) return 20000u + 100u * (t - 20);
    return 21900u + 1500u * (t - 39);
  };
  const std::uint64_t total = 200000;
  SpeedMeter meter, unknown_total;
  meter.start(t0, 0);
  unknown_total.start(t0, 0);
  for (int t = 1; t <= 50; ++t) {
    SCOPED_TRACE(t);
    const auto now = t0 + std::chrono::seconds(t);
    const std::uint64_t written = written_at(t);
    const SpeedReading r = meter.step(now, written, total - written);
    const SpeedReading u = unknown_total.step(now, written, 0);
    if (t < 15) {
      EXPECT_EQ(r.eta_seconds, std::nullopt);
      EXPECT_FALSE(r.eta_withheld);
      EXPECT_EQ(u.eta_seconds, std::nullopt);
    } else if (t < 35) {
      // Slow from 24 s on (below half the average), withheld once that lasted over 10 s.
      EXPECT_FALSE(r.eta_withheld);
      ASSERT_TRUE(r.eta_seconds);
      const double average = static_cast<double>(written) / t;
      EXPECT_EQ(*r.eta_seconds,
                static_cast<std::uint64_t>(std::ceil((total - written) / average)));
      EXPECT_EQ(u.eta_seconds, 0u);
    } else if (t < 46) {
      // Above half the average at 40 s, back at 0.8 of it from 41 s; released 5 s later.
      EXPECT_TRUE(r.eta_withheld);
      EXPECT_EQ(r.eta_seconds, std::nullopt);
    } else {
      EXPECT_FALSE(r.eta_withheld);
      EXPECT_TRUE(r.eta_seconds);
    }
    // The speed is the rate over the last 5 seconds: (21900 + 3 * 1500 - 21700) / 5.
    if (t == 42) {
      EXPECT_EQ(r.speed_bps, 940u);
    }
  }
}

TEST_F(TransferTest, FreeSpaceIsReadNearTheNearestExistingAncestor) {
  std::vector<std::filesystem::path> asked;
  env.free_space = [&](const std::filesystem::path& p) {
    asked.push_back(p);
    return std::optional<std::uint64_t>(77);
  };
  EXPECT_EQ(free_space_near(fixture.models / "gone" / "x.gguf.part", env), 77u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], fixture.dir.path());
  EXPECT_EQ(space_with_margin(600), 660u);
  EXPECT_EQ(space_with_margin(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace ostrand

// The download command through the real binary, its service and file host reached only
// through the loopback fake service's CONNECT proxy.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "download/job.h"
#include "verify/verify.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::FakeAnswer;
using test::FakeService;
using test::RunOptions;
using test::RunResult;

// The fake service scripts answers by the decoded path.
const std::string kPlanPath = "/api/v1/artifacts/acme/tiny/download-plan";
const std::string kFilePath = "/files/tiny-Q4_K_M.gguf";
const std::string kDigest(64, 'a');
// SHA-256 of "abc".
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

FakeAnswer answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

std::string fails(const std::string& text) { return "ostrand-desktop: " + text + "\n"; }

// Waits until `done` holds, for at most a minute: long enough for a loaded machine, short
// enough that a fault fails the test rather than hanging it.
template <typename Done>
void wait_until(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Bytes that differ all along the file, so that a piece in the wrong place shows.
std::string model_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class DownloadCommand : public ::testing::Test {
 protected:
  DownloadCommand() { service.watch_ledger(data_dir / "egress.jsonl"); }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  // A second host name for a file host apart from the service.
  FakeService service{{"files.ostrand.invalid"}};
  test::TempDir dir;
  std::filesystem::path data_dir = dir / "data";

  RunOptions options() const {
    RunOptions o;
    o.env = service.proxy_env();
    return o;
  }

  RunResult run_download(const std::vector<std::string>& words, RunOptions o) {
    std::vector<std::string> args{"--data-dir", data_dir.string(), "download", "acme/tiny"};
    args.insert(args.end(), words.begin(), words.end());
    return test::run_ostrand(args, o);
  }
  RunResult run_download(const std::vector<std::string>& words = {}) {
    return run_download(words, options());
  }

  std::string file_url(const std::string& path = kFilePath) const {
    return "https://api.ostrand.invalid" + path;
  }

  std::filesystem::path models() const { return data_dir / "models"; }

  // A plan whose preferred file is `name`, `size` bytes with the digest `sha`, at `url`, with
  // `more` members of the file object.
  std::string plan_for(const std::string& name, std::uint64_t size, const std::string& sha,
                       const std::string& url, const std::string& more = "") const {
    return R"({"serve":{"readiness":"ready"},"artifact":{"license":"mit"},"files":[)"
           R"({"path":")" + name + R"(","sizeBytes":)" + std::to_string(size) +
           R"(,"format":"gguf","sha256":")" + sha + R"(","downloadUrl":")" + url + R"(")" +
           more + "}]}";
  }

  // A job of this artifact for `name` as an earlier run would have saved it.
  Job saved_job(const std::string& id, JobState state, const std::string& name,
                const std::string& sha) const {
    Job job;
    job.id = id;
    job.program_id = "acme/tiny";
    job.name = "acme/tiny";
    job.file_name = name;
    job.url = file_url();
    job.expected_sha256 = sha;
    job.state = state;
    job.bytes_total = 3;
    job.final_path = (models() / name).string();
    job.part_path = job.final_path + ".part";
    job.created_at = "2026-01-02T03:04:05Z";
    job.updated_at = job.created_at;
    return job;
  }

  void save_jobs(const std::vector<Job>& jobs) {
    test::create_private_dirs(data_dir);
    test::write_private_file(data_dir / "downloads.json", jobs_document(jobs).dump(2));
  }

  std::vector<Job> read_jobs() const {
    auto jobs = read_jobs_document(test::read_file(data_dir / "downloads.json"));
    EXPECT_TRUE(jobs.has_value());
    return jobs ? *jobs : std::vector<Job>{};
  }

  std::vector<test::ReceivedRequest> requests_to(const std::string& path) const {
    std::vector<test::ReceivedRequest> matching;
    for (auto& request : service.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }
};

TEST_F(DownloadCommand, PlanRefusalsPrintOneLineAndNothingOnStandardOutput) {
  const std::string ready_file = R"({"path":"tiny-Q4_K_M.gguf","sizeBytes":3,"format":"gguf",)"
                                 R"("sha256":")" + kDigest + R"(","downloadUrl":")" +
                                 file_url() + R"("})";
  auto ready_plan = [&](const std::string& more_files) {
    return R"({"serve":{"readiness":"ready"},"files":[)" + ready_file + more_files + "]}";
  };
  struct Case {
    std::string name;
    std::string plan;
    std::vector<std::string> exact;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"blocked without reasons", R"({"serve":{"readiness":"blocked"},"files":[]})", {},
       fails("download not ready (blocked): the server gave no reason")},
      {"blocked with codes",
       R"({"serve":{"downloadReady":false,"reasonCodes":["LICENSE_GATED","REGION"]}})", {},
       fails("download not ready (blocked): LICENSE_GATED, REGION")},
      {"no such file", ready_plan(""), {"TINY-Q4_K_M.gguf"},
       fails("GGUF file not found in download plan")},
      {"no gguf file to pick",
       R"({"serve":{"readiness":"ready"},"files":[{"path":"a.bin","format":"bin","downloadUrl":"https://x.invalid/a"}]})",
       {}, fails("GGUF file not found in download plan")},
      {"not gguf", ready_plan(R"(,{"path":"m.bin","format":"gguf2","sha256":")" + kDigest + R"("})"),
       {"m.bin"}, fails("expected a GGUF model")},
      {"no digest", ready_plan(R"(,{"path":"m.gguf","format":"GGUF"})"), {"m.gguf"},
       fails("no published SHA-256")},
      {"digest that is not hex",
       ready_plan(R"(,{"path":"m.gguf","format":"gguf","sha256":")" + std::string(64, 'z') +
                  R"("})"),
       {"m.gguf"}, fails("no published SHA-256")},
      {"no download URL",
       ready_plan(R"(,{"path":"m.gguf","format":"gguf","sha256":")" + kDigest + R"("})"),
       {"m.gguf"}, fails("no ready download URL")},
      {"not json", "{", {}, ""},
  };
  for (const auto& c : cases) {
    service.script(kPlanPath, {answer(200, c.plan)});
    RunResult result = run_download(c.exact);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(result.err.starts_with("ostrand-desktop: ")) << c.name << ": " << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << c.name;
    }
  }
  // Only plan requests were made; no file was asked for.
  EXPECT_EQ(requests_to(kPlanPath).size(), cases.size());
  EXPECT_EQ(service.requests().size(), cases.size());
  EXPECT_EQ(requests_to(kPlanPath).front().target, "/api/v1/artifacts/acme%2Ftiny/download-plan");
}

TEST_F(DownloadCommand, FailedPlanRequestEndsWithItsText) {
  service.script(kPlanPath, {answer(404, "{}")});
  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("status 404"));
}

// The one case that waits for real: 5 + 10 + 15 seconds of rechecks.
TEST_F(DownloadCommand, ReadinessUnknownFourTimesRechecksThreeTimes) {
  service.script(kPlanPath,
                 {answer(200, R"({"serve":{"readiness":"ready"},"files":[]})")});
  const auto before = std::chrono::steady_clock::now();
  RunResult result = run_download();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "download readiness unknown; checking again (1/3)\n"
            "download readiness unknown; checking again (2/3)\n"
            "download readiness unknown; checking again (3/3)\n" +
                fails("download readiness unknown (server busy, stale or degraded): "
                      "DOWNLOAD_CHECK_UNAVAILABLE; try again later"));
  EXPECT_EQ(requests_to(kPlanPath).size(), 4u);
  EXPECT_GE(waited, std::chrono::seconds(30));
}

// The result line: path, digest and size of the verified file, in sorted members.
void expect_result_line(const RunResult& result, const std::filesystem::path& path,
                        std::uint64_t bytes, const std::string& sha) {
  static const std::regex kLine(R"re(\{"bytes":([0-9]+),"elapsedMs":[0-9]+,"path":"(.*)","sha256":"([0-9a-f]{64})","verified":true\}\n)re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.out, match, kLine)) << result.out;
  EXPECT_EQ(match[1].str(), std::to_string(bytes));
  EXPECT_EQ(match[2].str(), path.string());
  EXPECT_EQ(match[3].str(), sha);
}

TEST_F(DownloadCommand, AFileAlreadyDownloadedIsVerifiedAgainNotFetched) {
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", 3, kAbcSha, file_url()))});
  save_jobs({saved_job("dl-acme/tiny-1", JobState::ready, "tiny-Q4_K_M.gguf", kAbcSha)});
  test::write_private_file(models() / "tiny-Q4_K_M.gguf", "abc");

  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_result_line(result, models() / "tiny-Q4_K_M.gguf", 3, kAbcSha);
  EXPECT_TRUE(requests_to(kFilePath).empty());
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, JobState::ready);
  EXPECT_EQ(jobs[0].check->actual_sha256, kAbcSha);
}

TEST_F(DownloadCommand, AResultThatCannotBeWrittenFailsTheCommand) {
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", 3, kAbcSha, file_url()))});
  save_jobs({saved_job("dl-acme/tiny-1", JobState::ready, "tiny-Q4_K_M.gguf", kAbcSha)});
  test::write_private_file(models() / "tiny-Q4_K_M.gguf", "abc");
  struct Case {
    std::string name;
    test::OutputTo out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"standard output on /dev/full", test::OutputTo::full_device,
       fails("No space left on device (os error 28)")},
      {"standard output into a closed pipe", test::OutputTo::closed_pipe,
       fails("Broken pipe (os error 32)")},
  };
  for (const auto& c : cases) {
    RunOptions o = options();
    o.out = c.out;
    RunResult result = run_download({}, o);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

TEST_F(DownloadCommand, AFileThatFailsItsCheckEndsWithTheJobsState) {
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", 3, kDigest, file_url()))});
  save_jobs({saved_job("dl-acme/tiny-1", JobState::ready, "tiny-Q4_K_M.gguf", kDigest)});
  test::write_private_file(models() / "tiny-Q4_K_M.gguf", "abc");

  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("download Mismatch: None"));
  EXPECT_EQ(read_jobs().at(0).state, JobState::mismatch);
}

TEST_F(DownloadCommand, ASecondCommandWaitsForTheLockHeldByAnother) {
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", 3, kAbcSha, file_url()))});
  test::create_private_dirs(data_dir);
  const std::filesystem::path lock = data_dir / "downloads.json.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // While the lock is held, the job that the holder is serving looks active on disk.
  Job working = saved_job("dl-acme/tiny-1", JobState::getting, "tiny-Q4_K_M.gguf", kAbcSha);
  save_jobs({working});

  RunResult result;
  std::thread second([&] { result = run_download(); });
  // The plan has been fetched, so the command has come to the lock; give it a few polls.
  wait_until([&] { return !requests_to(kPlanPath).empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_jobs().at(0).state, JobState::getting);
  // The holder finishes: its job is ready and its file in place, then it lets go.
  working.state = JobState::ready;
  save_jobs({working});
  test::write_private_file(models() / "tiny-Q4_K_M.gguf", "abc");
  ::close(fd);
  second.join();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, models() / "tiny-Q4_K_M.gguf", 3, kAbcSha);
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "dl-acme/tiny-1");
  EXPECT_EQ(jobs[0].state, JobState::ready);
  EXPECT_TRUE(requests_to(kFilePath).empty());
}

TEST_F(DownloadCommand, WithoutAUsableLockFileTheCommandGoesOnAndPausesNothing) {
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", 3, kAbcSha, file_url()))});
  Job other = saved_job("dl-acme/other-1", JobState::getting, "other.gguf", kAbcSha);
  other.program_id = other.name = "acme/other";
  save_jobs({other, saved_job("dl-acme/tiny-1", JobState::ready, "tiny-Q4_K_M.gguf", kAbcSha)});
  test::write_private_file(models() / "tiny-Q4_K_M.gguf", "abc");
  std::filesystem::create_directory(data_dir / "downloads.json.lock");

  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_result_line(result, models() / "tiny-Q4_K_M.gguf", 3, kAbcSha);
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Without the lock another process may be serving this job, so it is left as it was.
  EXPECT_EQ(jobs[0].state, JobState::getting);
  EXPECT_EQ(jobs[1].state, JobState::ready);
}

// A model file held by the fake storage, and the plan that offers it.
class DownloadTransfer : public DownloadCommand {
 protected:
  const std::string content = model_bytes(256 * 1024);
  const std::string sha = sha256_hex(content);
  const std::string etag = "\"v1\"";

  void SetUp() override {
    service.serve_file(kFilePath, test::StoredFile{.content = content, .etag = etag});
    service.script(kPlanPath,
                   {answer(200, plan_for("tiny-Q4_K_M.gguf", content.size(), sha, file_url()))});
  }

  std::filesystem::path final_file() const { return models() / "tiny-Q4_K_M.gguf"; }
  std::filesystem::path part_file() const { return models() / "tiny-Q4_K_M.gguf.part"; }
};

TEST_F(DownloadTransfer, FreshDownloadPrintsTheVerifiedFile) {
  // The plan's digest in upper case: the job keeps it as the plan reader gives it.
  std::string upper_sha = sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", content.size(), upper_sha,
                                                  file_url(), R"(,"scanState":"flagged")"))});
  RunResult result = run_download();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_result_line(result, final_file(), content.size(), sha);
  EXPECT_EQ(test::read_file(final_file()), content);
  EXPECT_FALSE(std::filesystem::exists(part_file()));
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, JobState::ready);
  EXPECT_EQ(jobs[0].program_id, "acme/tiny");
  EXPECT_EQ(jobs[0].name, "acme/tiny");
  EXPECT_EQ(jobs[0].file_name, "tiny-Q4_K_M.gguf");
  EXPECT_EQ(jobs[0].url, file_url());
  EXPECT_EQ(jobs[0].expected_sha256, sha);
  EXPECT_TRUE(jobs[0].scan_flagged);
  EXPECT_EQ(jobs[0].bytes_total, content.size());
  EXPECT_EQ(jobs[0].license_label, "MIT");
  EXPECT_EQ(requests_to(kFilePath).size(), 1u);
}

TEST_F(DownloadTransfer, APlanWithoutASizeFailsTheJob) {
  service.script(kPlanPath, {answer(200, R"({"serve":{"readiness":"ready"},"files":[{"path":)"
                                         R"("tiny-Q4_K_M.gguf","format":"gguf","sha256":")" +
                                             sha + R"(","downloadUrl":")" + file_url() + R"("}]})")});
  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("download Failed: Some(\"Unsupported download size.\")"));
  EXPECT_EQ(read_jobs().at(0).state, JobState::failed);
}

TEST_F(DownloadTransfer, ARunKilledMidTransferResumesOnTheNextRun) {
  const std::size_t half = content.size() / 2;
  service.add_storage_faults(kFilePath, {test::StorageFault{.stall_after_bytes = half}});
  RunOptions killed = options();
  killed.time_limit = std::chrono::seconds(5);
  RunResult first = run_download({}, killed);
  ASSERT_TRUE(first.timed_out) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_FALSE(std::filesystem::exists(final_file())) << "half a model under its final name";
  ASSERT_EQ(std::filesystem::file_size(part_file()), half);
  auto saved = read_jobs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].state, JobState::getting);

  RunResult second = run_download();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  expect_result_line(second, final_file(), content.size(), sha);
  EXPECT_EQ(test::read_file(final_file()), content);
  EXPECT_FALSE(std::filesystem::exists(part_file()));
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, saved[0].id);
  EXPECT_EQ(jobs[0].state, JobState::ready);
  auto files = requests_to(kFilePath);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].header("range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(files[1].header("if-range"), etag);
}

TEST_F(DownloadTransfer, JobsLeftWorkingByAKilledProcessArePausedAndOursResumed) {
  // Our file was queued behind another artifact's download; both processes are gone.
  Job other = saved_job("dl-acme/other-1", JobState::getting, "other.gguf", kAbcSha);
  other.program_id = other.name = "acme/other";
  Job ours = saved_job("dl-acme/tiny-2", JobState::queued, "tiny-Q4_K_M.gguf", sha);
  ours.bytes_total = content.size();
  ours.queued_behind = "acme/other";
  ours.etag = etag;
  save_jobs({other, ours});
  test::write_private_file(part_file(), content.substr(0, 1000));
  test::write_private_file(models() / "other.gguf.part", "ab");

  RunResult result = run_download();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, final_file(), content.size(), sha);
  EXPECT_EQ(test::read_file(final_file()), content);
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, JobState::paused);
  EXPECT_EQ(jobs[1].id, "dl-acme/tiny-2");
  EXPECT_EQ(jobs[1].state, JobState::ready);
  EXPECT_EQ(jobs[1].queued_behind, std::nullopt);
  // Only the requested job started; the other's bytes stay as they were.
  EXPECT_EQ(test::read_file(models() / "other.gguf.part"), "ab");
  ASSERT_EQ(requests_to(kFilePath).size(), 1u);
  EXPECT_EQ(requests_to(kFilePath)[0].header("range"), "bytes=1000-");
  EXPECT_TRUE(requests_to("/files/other.gguf").empty());
}

TEST_F(DownloadTransfer, APlanFileNamedLikeAnotherJobsPartFileGetsAnotherName) {
  // Another artifact's paused download of x.gguf owns x.gguf.part.
  Job other = saved_job("dl-acme/other-1", JobState::paused, "x.gguf", kAbcSha);
  other.program_id = other.name = "acme/other";
  save_jobs({other});
  test::write_private_file(models() / "x.gguf.part", "ab");
  service.script(kPlanPath,
                 {answer(200, plan_for("x.gguf.part", content.size(), sha, file_url()))});

  RunResult result = run_download();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, models() / "x.gguf-2.part", content.size(), sha);
  EXPECT_EQ(test::read_file(models() / "x.gguf-2.part"), content);
  EXPECT_EQ(test::read_file(models() / "x.gguf.part"), "ab");
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, JobState::paused);
  EXPECT_EQ(jobs[1].final_path, (models() / "x.gguf-2.part").string());
}

TEST_F(DownloadTransfer, AFileHostThatCannotBeReachedEndsOffline) {
  const std::string url = "https://files.ostrand.invalid" + kFilePath;
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", content.size(), sha, url))});
  service.refuse_connect_to("files.ostrand.invalid", 502);
  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("download Offline: None"));
  EXPECT_EQ(read_jobs().at(0).state, JobState::offline);
}

TEST_F(DownloadTransfer, TwoCommandsAtOnceShareOneDownload) {
  const std::size_t half = content.size() / 2;
  service.add_storage_faults(kFilePath, {test::StorageFault{.stall_after_bytes = half}});
  RunResult first, second;
  std::thread first_run([&] { first = run_download(); });
  // The first command is in the middle of the file before the second one starts.
  wait_until([&] {
    std::error_code ec;
    return std::filesystem::file_size(part_file(), ec) == half;
  });
  std::thread second_run([&] { second = run_download(); });
  wait_until([&] { return requests_to(kPlanPath).size() >= 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  service.release_stalls();
  first_run.join();
  second_run.join();

  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  expect_result_line(first, final_file(), content.size(), sha);
  expect_result_line(second, final_file(), content.size(), sha);
  EXPECT_EQ(test::read_file(final_file()), content);
  EXPECT_EQ(read_jobs().size(), 1u);
  EXPECT_EQ(requests_to(kFilePath).size(), 1u);
}

}  // namespace
}  // namespace ostrand

// The download command through the real binary, its service and file host reached only
// through the loopback fake service's CONNECT proxy.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "download/job.h"
#include "text_util.h"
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

  // Every command here ends within seconds; one still running after a minute (generous for a
  // loaded machine under the sanitizers) is waiting for something that will not come, and is
  // ended so that its test fails with a message instead of hanging.
  RunOptions options() const {
    RunOptions o;
    o.env = service.proxy_env();
    o.time_limit = std::chrono::seconds(60);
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
  RunOptions o = options();
  o.time_limit = std::chrono::seconds(90);  // the 30 s of rechecks, and a minute to spare
  const auto before = std::chrono::steady_clock::now();
  RunResult result = run_download({}, o);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(result.timed_out) << "still running after 90 s: the rechecks did not stop at three";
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
  ASSERT_FALSE(result.timed_out) << "still running after a minute: the re-check never ended";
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
  ASSERT_FALSE(result.timed_out) << "still running after a minute: the re-check never ended";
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

  ASSERT_FALSE(result.timed_out)
      << "still running after a minute: the lock was not taken once the holder let it go";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, models() / "tiny-Q4_K_M.gguf", 3, kAbcSha);
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "dl-acme/tiny-1");
  EXPECT_EQ(jobs[0].state, JobState::ready);
  EXPECT_TRUE(requests_to(kFilePath).empty());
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
  // Compared instead of the bytes, so that a failure prints two short lines.
  // Runs `args` against a storage that stalls after half of the file, and kills the run
  // there: half of the model is in the .part file and the saved job says getting. The stall
  // lasts until the test ends, so the kill comes late enough for a slow machine to get there.
  Job run_killed_at_half(const std::vector<std::string>& args, RunOptions killed) {
    service.add_storage_faults(kFilePath,
                               {test::StorageFault{.stall_after_bytes = half_size()}});
    killed.time_limit = std::chrono::seconds(10);
    RunResult first = test::run_ostrand(args, killed);
    EXPECT_TRUE(first.timed_out) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    EXPECT_FALSE(std::filesystem::exists(final_file())) << "half a model under its final name";
    EXPECT_EQ(std::filesystem::file_size(part_file()), half_size());
    auto saved = read_jobs();
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.at(0).state, JobState::getting);
    return saved.at(0);
  }

  // The run after run_killed_at_half took up the saved job `saved`, asked only for the bytes
  // after the kept half and ended with the verified file.
  void expect_resumed(const RunResult& second, const Job& saved) {
    ASSERT_FALSE(second.timed_out)
        << "still running after a minute: the job the killed run left getting was not taken up";
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err, "");
    expect_result_line(second, final_file(), content.size(), sha);
    EXPECT_EQ(test::read_file(final_file()), content);
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    auto jobs = read_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, saved.id);
    EXPECT_EQ(jobs[0].state, JobState::ready);
    EXPECT_EQ(jobs[0].final_path, final_file().string());
    EXPECT_EQ(jobs[0].part_path, part_file().string());
    auto files = requests_to(kFilePath);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].header("range"), "bytes=" + std::to_string(half_size()) + "-");
    EXPECT_EQ(files[1].header("if-range"), etag);
  }

  std::size_t half_size() const { return content.size() / 2; }
  std::vector<std::string> download_args(const std::string& artifact = "acme/tiny") const {
    return {"--data-dir", data_dir.string(), "download", artifact};
  }

  static std::string digest_of(const std::filesystem::path& file) {
    return sha256_hex(test::read_file(file));
  }
};

TEST_F(DownloadTransfer, FreshDownloadPrintsTheVerifiedFile) {
  // The plan's digest in upper case: the job keeps it as the plan reader gives it.
  std::string upper_sha = sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", content.size(), upper_sha,
                                                  file_url(), R"(,"scanState":"flagged")"))});
  RunResult result = run_download();
  ASSERT_FALSE(result.timed_out) << "still running after a minute: the download never finished";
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
  ASSERT_FALSE(result.timed_out) << "still running after a minute: the failed job was not seen";
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("download Failed: Some(\"Unsupported download size.\")"));
  EXPECT_EQ(read_jobs().at(0).state, JobState::failed);
}

TEST_F(DownloadTransfer, ARunKilledMidTransferResumesOnTheNextRun) {
  const Job saved = run_killed_at_half(download_args(), options());
  expect_resumed(run_download(), saved);
}

// An artifact id that is not valid UTF-8, as a shell passes it on: the job keeps it with
// U+FFFD, so every save of downloads.json reaches the disk and an interrupted run resumes.
TEST_F(DownloadTransfer, AnArtifactIdThatIsNotUtf8IsSavedAndResumes) {
  const std::string artifact = "acme/t\xffy";
  service.script("/api/v1/artifacts/acme/t\xffy/download-plan",
                 {answer(200, plan_for("tiny-Q4_K_M.gguf", content.size(), sha, file_url()))});
  const Job saved = run_killed_at_half(download_args(artifact), options());
  EXPECT_EQ(saved.program_id, "acme/t\uFFFDy");
  EXPECT_EQ(saved.name, "acme/t\uFFFDy");

  expect_resumed(test::run_ostrand(download_args(artifact), options()), saved);
  // The ledger names the artifact as valid UTF-8 too.
  const std::string ledger = test::read_file(data_dir / "egress.jsonl");
  for (const std::string& line : test::lines_of(ledger)) {
    EXPECT_TRUE(is_valid_utf8(line)) << line;
  }
  EXPECT_NE(ledger.find("(acme/t\uFFFDy)"), std::string::npos) << ledger;
}

// A downloads.json that cannot be written is told once on standard error; the download itself
// goes on to its verified end.
TEST_F(DownloadTransfer, ADownloadsJsonThatCannotBeSavedIsToldOnceAndTheDownloadGoesOn) {
  test::create_private_dirs(data_dir / "downloads.json");
  RunResult result = run_download();
  ASSERT_FALSE(result.timed_out) << "still running after a minute: the download never finished";
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err,
            "ostrand-desktop: could not save downloads.json: Is a directory (os error 21); an "
            "interrupted download may not resume\n");
  expect_result_line(result, final_file(), content.size(), sha);
  EXPECT_EQ(test::read_file(final_file()), content);
  EXPECT_TRUE(std::filesystem::is_empty(data_dir / "downloads.json"));
}

// The same data directory spelt two ways: the job saved under the first spelling is taken up
// under the second, and the download resumes where it stopped.
TEST_F(DownloadTransfer, ADataDirectorySpeltAnotherWayResumesTheSameJob) {
  RunOptions relative = options();
  relative.cwd = dir.path().string();
  const Job saved = run_killed_at_half({"--data-dir", "data", "download", "acme/tiny"}, relative);
  EXPECT_EQ(saved.final_path, final_file().string()) << "paths are saved absolute";

  expect_resumed(run_download(), saved);
}

// A project directory reached through a link, as a shell shows it: the relative spelling is
// made absolute from the physical path, and the job saved under it is taken up under the
// shell's spelling and then under the physical one.
TEST_F(DownloadTransfer, EverySpellingOfADirectoryBehindALinkTakesUpTheSameJob) {
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "real/proj");
  std::filesystem::create_directory_symlink(base / "real", base / "home");
  const std::filesystem::path physical = base / "real/proj/data";
  const std::filesystem::path logical = base / "home/proj/data";
  data_dir = physical;
  service.watch_ledger(data_dir / "egress.jsonl");
  RunOptions in_project = options();
  in_project.cwd = (base / "home/proj").string();
  in_project.env["PWD"] = in_project.cwd;
  const Job saved = run_killed_at_half({"--data-dir", "data", "download", "acme/tiny"}, in_project);
  EXPECT_EQ(saved.final_path, final_file().string());

  data_dir = logical;
  expect_resumed(run_download(), saved);

  data_dir = physical;
  RunResult again = run_download();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  expect_result_line(again, final_file(), content.size(), sha);
  EXPECT_EQ(requests_to(kFilePath).size(), 2u) << "the ready file is verified, not fetched";
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].final_path, final_file().string());
}

// "ln/.." is the directory above the link's target, as for any other program, not the one
// beside the link.
TEST_F(DownloadTransfer, ADotDotAfterALinkNamesTheDirectoryTheSystemMeans) {
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "a/b");
  std::filesystem::create_directory_symlink(base / "a/b", base / "ln");
  data_dir = base / "a/data";
  service.watch_ledger(data_dir / "egress.jsonl");
  RunResult result = test::run_ostrand(
      {"--data-dir", (base / "ln/../data").string(), "download", "acme/tiny"}, options());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, final_file(), content.size(), sha);
  EXPECT_EQ(test::read_file(final_file()), content);
  EXPECT_FALSE(std::filesystem::exists(base / "data"));
}

// Saved jobs for this file whose names the transfer's path check refuses (edited by hand, or
// written by another program) would fail with "Unsafe model file path." on every run: a new
// job downloads the file instead, and the saved one is left alone.
TEST_F(DownloadTransfer, ASavedJobWithNamesThatCannotBeUsedIsNotTakenUp) {
  struct Case {
    std::string name;
    std::string plan_file;   // the file's path in the plan, and the saved job's fileName
    std::string saved_final;
    std::string saved_part;
    std::string made;  // the file the new job downloads
  };
  const std::vector<Case> cases = {
      {"a .part that is not the final file's twin", "tiny-Q4_K_M.gguf", "tiny-Q4_K_M.gguf",
       "tiny-Q4_K_M.gguf.partial", "tiny-Q4_K_M-2.gguf"},
      {"a final name that is no safe file name", "CON.gguf", "CON.gguf", "CON.gguf.part",
       "tiny.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models());
    service.script(kPlanPath,
                   {answer(200, plan_for(c.plan_file, content.size(), sha, file_url()))});
    Job saved = saved_job("dl-acme/tiny-1", JobState::paused, c.plan_file, sha);
    saved.bytes_total = content.size();
    saved.final_path = (models() / c.saved_final).string();
    saved.part_path = (models() / c.saved_part).string();
    saved.etag = etag;
    save_jobs({saved});
    test::write_private_file(saved.part_path, content.substr(0, half_size()));

    RunResult result = run_download();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_result_line(result, models() / c.made, content.size(), sha);
    auto jobs = read_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0], saved);
    EXPECT_EQ(jobs[1].state, JobState::ready);
    EXPECT_EQ(test::read_file(saved.part_path), content.substr(0, half_size()));
  }
}

// Two saved jobs with one id (a table edited by hand): the job taken up is the one followed to
// the end, and the other one's file is never verified in its place.
TEST_F(DownloadTransfer, TwoSavedJobsWithOneIdAreToldApart) {
  Job other = saved_job("dl-acme/tiny-1", JobState::ready, "other.gguf", kAbcSha);
  other.program_id = other.name = "acme/other";
  Job ours = saved_job("dl-acme/tiny-1", JobState::paused, "tiny-Q4_K_M.gguf", sha);
  ours.bytes_total = content.size();
  ours.etag = etag;
  save_jobs({other, ours});
  test::write_private_file(models() / "other.gguf", "abc");
  test::write_private_file(part_file(), content.substr(0, half_size()));

  RunResult result = run_download();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, final_file(), content.size(), sha);
  auto files = requests_to(kFilePath);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].header("range"), "bytes=" + std::to_string(half_size()) + "-");
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], other);
  EXPECT_EQ(jobs[1].id, "dl-acme/tiny-1-2");
  EXPECT_EQ(jobs[1].state, JobState::ready);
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
  ASSERT_FALSE(result.timed_out) << "still running after a minute: a job left working or queued "
                                    "by the killed process was not paused, so ours waited";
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

// Without the lock the command cannot know whether another process serves the job that looks
// active, nor keep a second command off its own: a lock file that cannot be used ends the
// command at once. Only the plan request (with its ledger line) came before; no job is
// created, paused or saved and no file is fetched.
TEST_F(DownloadTransfer, AnUnusableLockFileEndsTheCommandAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& lock, RunOptions& o)> make;
    std::string why;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"lock file owned by another user",
       [](const std::filesystem::path& lock, RunOptions&) {
         test::write_private_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       "file must be owned by you, unshared and not writable by other users", true},
      {"group-writable lock file",
       [](const std::filesystem::path& lock, RunOptions&) {
         test::write_private_file(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
       },
       "file must be owned by you, unshared and not writable by other users"},
      {"a directory in the lock file's place",
       [](const std::filesystem::path& lock, RunOptions&) {
         std::filesystem::create_directory(lock);
       },
       "Is a directory (os error 21)"},
      {"flock fails with ENOLCK",
       [](const std::filesystem::path&, RunOptions& o) {
         test::preload_faults(o, {{"FAULT_SHIM_FLOCK", "37"}});
       },
       "No locks available (os error 37)"},
      {"flock fails with EOPNOTSUPP",
       [](const std::filesystem::path&, RunOptions& o) {
         test::preload_faults(o, {{"FAULT_SHIM_FLOCK", "95"}});
       },
       "Operation not supported (os error 95)"},
  };
  // A job that a killed run left working; ours has no job yet.
  Job other = saved_job("dl-acme/other-1", JobState::getting, "other.gguf", kAbcSha);
  other.program_id = other.name = "acme/other";
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("row \"%s\" skipped: giving a file away needs root\n", c.name.c_str());
      continue;
    }
    SCOPED_TRACE(c.name);
    const std::filesystem::path lock = data_dir / "downloads.json.lock";
    std::filesystem::remove_all(lock);
    save_jobs({other});
    test::write_private_file(models() / "other.gguf.part", "ab");
    const std::string before = test::read_file(data_dir / "downloads.json");
    const std::size_t ledger_before = test::count_lines(data_dir / "egress.jsonl");
    RunOptions o = options();
    c.make(lock, o);

    RunResult result = run_download({}, o);
    ASSERT_FALSE(result.timed_out) << "the command waited instead of ending at once";
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, fails("cannot lock downloads.json.lock: " + c.why));
    EXPECT_EQ(test::read_file(data_dir / "downloads.json"), before);
    EXPECT_EQ(test::read_file(models() / "other.gguf.part"), "ab");
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    EXPECT_EQ(test::count_lines(data_dir / "egress.jsonl"), ledger_before + 1);
  }
  EXPECT_TRUE(requests_to(kFilePath).empty());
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
  ASSERT_FALSE(result.timed_out) << "still running after a minute: the download never finished";
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_result_line(result, models() / "x.gguf-2.part", content.size(), sha);
  EXPECT_EQ(test::read_file(models() / "x.gguf-2.part"), content);
  EXPECT_EQ(test::read_file(models() / "x.gguf.part"), "ab");
  auto jobs = read_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, JobState::paused);
  EXPECT_EQ(jobs[1].final_path, (models() / "x.gguf-2.part").string());
}

// A run killed while it hashed the finished file left the job checking, and the whole file in
// the .part. The storage ignores ranges: any request would bring the whole file again.
TEST_F(DownloadTransfer, AWholePartLeftCheckingIsVerifiedNotFetched) {
  service.serve_file(kFilePath, test::StoredFile{.content = content, .etag = etag, .ranges = false});
  std::string wrong = content;
  wrong[wrong.size() / 2] ^= 0x5a;
  struct Case {
    std::string name;
    std::string part;
    std::size_t requests;  // of the file, all without Range
  } cases[] = {
      {"right bytes: no request", content, 0},
      {"wrong bytes: fetched again from the start", wrong, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job left = saved_job("dl-acme/tiny-1", JobState::checking, "tiny-Q4_K_M.gguf", sha);
    left.bytes_total = content.size();
    left.bytes_done = content.size();
    left.etag = etag;
    save_jobs({left});
    test::write_private_file(part_file(), c.part);
    const std::size_t asked_before = requests_to(kFilePath).size();

    RunResult result = run_download();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_result_line(result, final_file(), content.size(), sha);
    EXPECT_EQ(digest_of(final_file()), sha);
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    auto jobs = read_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, JobState::ready);
    auto files = requests_to(kFilePath);
    ASSERT_EQ(files.size(), asked_before + c.requests);
    for (std::size_t i = asked_before; i < files.size(); ++i) {
      EXPECT_EQ(files[i].header("range"), "");
    }
    std::filesystem::remove(final_file());
  }
}

// A storage that sends its body chunked, without a length, and more of it than the plan's size.
TEST_F(DownloadTransfer, ABodyWithoutALengthIsCutAtThePlansSize) {
  service.serve_file(kFilePath, test::StoredFile{.content = content + std::string(1000, 'x'),
                                                 .etag = etag,
                                                 .chunked = true});
  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            fails("download Failed: Some(\"download exceeds the expected or maximum size\")"));
  EXPECT_FALSE(std::filesystem::exists(part_file()));
  EXPECT_FALSE(std::filesystem::exists(final_file()));
  EXPECT_EQ(read_jobs().at(0).state, JobState::failed);
}

TEST_F(DownloadTransfer, ABodyThatCannotBeSavedFailsAndKeepsItsBytes) {
  RunOptions o = options();
  test::preload_faults(o, {{"FAULT_SHIM_FSYNC_PART", "5"}});
  RunResult result = run_download({}, o);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("download Failed: Some(\"couldn't save the file: Input/output "
                              "error (os error 5)\")"));
  EXPECT_EQ(digest_of(part_file()), sha);
  EXPECT_FALSE(std::filesystem::exists(final_file()));
}

// The job resumes a .part with its first half, and the first write of the rest fails. The
// command ends with the job's state; the next run resumes from the same place.
TEST_F(DownloadTransfer, WriteErrorsEndTheRunAndTheNextOneResumes) {
  const std::size_t half = content.size() / 2;
  const std::string range = "bytes=" + std::to_string(half) + "-";
  struct Case {
    std::string name;
    std::string fault;
    std::string err;
    JobState state;
  } cases[] = {
      {"input/output error", "5",
       fails("download Failed: Some(\"couldn't write the file: Input/output error (os error "
             "5)\")"),
       JobState::failed},
      // Left for the disk watcher, which this command does not wait for.
      {"full disk", "28:1", fails("download DiskFull: None"), JobState::disk_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job left = saved_job("dl-acme/tiny-1", JobState::getting, "tiny-Q4_K_M.gguf", sha);
    left.bytes_total = content.size();
    left.bytes_done = half;
    left.etag = etag;
    save_jobs({left});
    test::write_private_file(part_file(), content.substr(0, half));
    const std::size_t asked_before = requests_to(kFilePath).size();
    RunOptions faulty = options();
    test::preload_faults(faulty, {{"FAULT_SHIM_WRITE_PART", c.fault}});

    RunResult failed = run_download({}, faulty);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, c.err);
    EXPECT_EQ(read_jobs().at(0).state, c.state);
    EXPECT_EQ(digest_of(part_file()), sha256_hex(content.substr(0, half)));

    RunResult resumed = run_download();
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    expect_result_line(resumed, final_file(), content.size(), sha);
    EXPECT_EQ(digest_of(final_file()), sha);
    auto files = requests_to(kFilePath);
    ASSERT_EQ(files.size(), asked_before + 2);
    EXPECT_EQ(files[asked_before].header("range"), range);
    EXPECT_EQ(files[asked_before + 1].header("range"), range);
    std::filesystem::remove(final_file());
  }
}

// Every road that drops the .part meets a .part that cannot be deleted (a models directory
// made read-only, say): the run ends at once with that reason, without another hash or
// request of the same file, and nothing is appended to the kept bytes.
TEST_F(DownloadTransfer, APartThatCannotBeDeletedEndsTheRunAndKeepsItsBytes) {
  std::string wrong = content;
  wrong[wrong.size() / 2] ^= 0x5a;
  const std::string half = content.substr(0, half_size());
  struct Case {
    std::string name;
    test::StoredFile storage;
    std::optional<JobState> saved;  // none: a fresh download
    std::optional<std::uint64_t> saved_total;
    std::string part;  // the .part before the run (of a saved job)
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a whole .part with the wrong bytes", {.content = content, .etag = etag},
       JobState::checking, content.size(), wrong, 0},
      {"416 at the end of a .part of unknown total", {.content = content, .etag = etag},
       JobState::paused, std::nullopt, wrong, 1},
      {"200 to a range", {.content = content, .etag = etag, .ranges = false},
       JobState::paused, content.size(), half, 1},
      {"206 of another version", {.content = content, .etag = "\"v2\"", .if_range = false},
       JobState::paused, content.size(), half, 1},
      {"a body over the plan's size",
       {.content = content + "xyz", .etag = etag, .chunked = true}, std::nullopt, std::nullopt,
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models());
    std::filesystem::remove(data_dir / "downloads.json");
    service.serve_file(kFilePath, c.storage);
    if (c.saved) {
      Job left = saved_job("dl-acme/tiny-1", *c.saved, "tiny-Q4_K_M.gguf", sha);
      left.bytes_total = c.saved_total;
      left.bytes_done = c.part.size();
      left.etag = etag;
      save_jobs({left});
      test::write_private_file(part_file(), c.part);
    }
    const std::size_t asked_before = requests_to(kFilePath).size();
    RunOptions o = options();
    test::preload_faults(o, {{"FAULT_SHIM_UNLINK_PART", "30"}});

    RunResult result = run_download({}, o);
    ASSERT_FALSE(result.timed_out) << "still running after a minute: the run went round again";
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, fails("download Failed: Some(\"couldn't delete the file: Read-only "
                                "file system (os error 30)\")"));
    EXPECT_EQ(requests_to(kFilePath).size(), asked_before + c.requests);
    if (c.saved) {
      EXPECT_EQ(test::read_file(part_file()), c.part);
    }
    EXPECT_FALSE(std::filesystem::exists(final_file()));
    auto jobs = read_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, JobState::failed);
  }
}

TEST_F(DownloadTransfer, AFileHostThatCannotBeReachedEndsOffline) {
  const std::string url = "https://files.ostrand.invalid" + kFilePath;
  service.script(kPlanPath, {answer(200, plan_for("tiny-Q4_K_M.gguf", content.size(), sha, url))});
  service.refuse_connect_to("files.ostrand.invalid", 502);
  RunResult result = run_download();
  ASSERT_FALSE(result.timed_out)
      << "still running after a minute: the unreachable host was not taken as offline";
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

  ASSERT_FALSE(first.timed_out) << "the first command was still running after a minute";
  ASSERT_FALSE(second.timed_out)
      << "the second command was still running after a minute: it did not take the lock "
         "after the first let it go, or did not find the finished job";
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

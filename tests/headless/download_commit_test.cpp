// The commit of a verified download through the real binary, with the rename or the flush
// of the downloads directory made to fail by the preloaded fault shim. Both the service and
// the file host are reached only through the loopback fake service's CONNECT proxy.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/job.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

const std::string kPlanPath = "/api/v1/artifacts/acme/tiny/download-plan";
const std::string kFilePath = "/files/tiny-Q4_K_M.gguf";

class DownloadCommit : public ::testing::Test {
 protected:
  DownloadCommit() {
    service.watch_ledger(data_dir / "egress.jsonl");
    service.serve_file(kFilePath, test::StoredFile{.content = content, .etag = "\"v1\""});
    test::FakeAnswer plan;
    plan.body = R"({"serve":{"readiness":"ready"},"files":[{"path":"tiny-Q4_K_M.gguf",)"
                R"("sizeBytes":)" + std::to_string(content.size()) +
                R"(,"format":"gguf","sha256":")" + sha256_hex(content) +
                R"(","downloadUrl":"https://api.ostrand.invalid)" + kFilePath + R"("}]})";
    service.script(kPlanPath, {plan});
  }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override { service.expect_ledger_kept(); }

  // `download acme/tiny` with the fault shim switched on by `faults`.
  test::RunResult run_download(const std::map<std::string, std::string>& faults) {
    test::RunOptions options;
    options.env = service.proxy_env();
    test::preload_faults(options, faults);
    return test::run_ostrand({"--data-dir", data_dir.string(), "download", "acme/tiny"},
                             options);
  }

  std::vector<Job> saved_jobs() const {
    auto jobs = read_jobs_document(test::read_file(data_dir / "downloads.json"));
    EXPECT_TRUE(jobs.has_value());
    return jobs ? *jobs : std::vector<Job>{};
  }

  const std::string content = std::string(64 * 1024, 'q') + "model";
  test::FakeService service;
  test::TempDir dir;
  fs::path data_dir = dir / "data";
  fs::path final_file = data_dir / "models" / "tiny-Q4_K_M.gguf";
  fs::path part_file = data_dir / "models" / "tiny-Q4_K_M.gguf.part";
};

// Only the commit flushes a directory while the store is off, so every directory flush may
// fail: the one that fails is the flush after the rename.
TEST_F(DownloadCommit, AFailedFlushAfterTheRenameLeavesTheRenamedFileCheckFailed) {
  test::RunResult result = run_download({{"FAULT_SHIM_FSYNC_DIR", "5"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ostrand-desktop: download CheckFailed: None\n");
  EXPECT_TRUE(test::read_file(final_file) == content) << "the rename was done";
  EXPECT_FALSE(fs::exists(part_file));
  auto jobs = saved_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, JobState::check_failed);
  EXPECT_EQ(jobs[0].fail_reason, std::nullopt);
}

// Works as root too, which renames in a directory without write permission.
TEST_F(DownloadCommit, ARefusedRenameFailsTheJobAndKeepsThePartFile) {
  test::RunResult result = run_download({{"FAULT_SHIM_RENAME_PART", "13"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ostrand-desktop: download Failed: Some(\"cannot commit verified file: "
            "Permission denied (os error 13)\")\n");
  EXPECT_TRUE(test::read_file(part_file) == content) << "the verified .part is kept";
  EXPECT_FALSE(fs::exists(final_file));
  auto jobs = saved_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, JobState::failed);
  EXPECT_EQ(jobs[0].fail_reason,
            "cannot commit verified file: Permission denied (os error 13)");
  EXPECT_EQ(jobs[0].check, std::nullopt);
}

}  // namespace
}  // namespace ostrand

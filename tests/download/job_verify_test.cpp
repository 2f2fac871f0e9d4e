// The verification of a download job's file with progress written into the job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "download/download_fixture.h"
#include "download/job_verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::kAbcSha;
using test::ManualClock;

// Expected digest for the zero-byte file written in the second test; the test requires that file's
// verdict to be matched and its actual digest to equal this text.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Records the check_progress of each announced job change, in order, so a test can count reports
// and read their values.
class RecordingListener : public JobListener {
 public:
  void job_changed(const Job& job) override { progress.push_back(job.check_progress); }
  std::vector<float> progress;
};

struct VerifyFixture : DownloadFixture {
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  ManualClock clock;
  DownloadManager manager;

  // The listener and manual clock are attached only after open returns, so they see only changes
  // made by the test's own calls.
  VerifyFixture() {
    fs::create_directories(models);
    save({job("j", JobState::checking)});
    manager = open();
    manager.events.listener = listener;
    manager.table->clock = clock.function();
  }
};

TEST(VerifyFileCached, ProgressAtMostOncePerInterval) {
  VerifyFixture fx;
  const fs::path file = fx.models / "big";
  // A file of exactly three hash reads, so progress steps through 1/3, 2/3 and 1 when every read
  // reports.
  test::write_file(file, std::string(3 * kHashReadSize, 'x'));
  // Each reading of the clock moves it on by 300 ms: every read of the hash reports.
  fx.manager.table->clock = [&] { return fx.clock.now += kCheckProgressInterval; };
  // Sixty-four 'a' characters never equal the digest of this file, so the verdict is mismatched
  // even though every byte is hashed.
  auto result = verify_file_cached(file, std::string(64, 'a'), "j", fx.manager);
  EXPECT_EQ(result.verdict, CheckVerdict::mismatched);
  EXPECT_EQ(result.bytes_hashed, 3 * kHashReadSize);
  ASSERT_EQ(fx.listener->progress.size(), 3u);
  EXPECT_FLOAT_EQ(fx.listener->progress[0], 1.0f / 3.0f);
  EXPECT_EQ(fx.listener->progress[2], 1.0f);
  EXPECT_EQ(find_job(fx.manager, "j")->check_progress, 1.0f);
  EXPECT_EQ(find_job(fx.manager, "j")->state, JobState::checking) << "only the progress changes";

  fx.listener->progress.clear();
  // At 100 ms per clock read, several reads fall inside one interval, so fewer than three reads
  // report.
  fx.manager.table->clock = [&] { return fx.clock.now += std::chrono::milliseconds(100); };
  verify_file_cached(file, std::string(64, 'a'), "j", fx.manager);
  // The reports' own saves read the clock too, so only the count's bound is fixed here.
  EXPECT_LT(fx.listener->progress.size(), 3u) << "less than 300 ms between some reads";

  fx.listener->progress.clear();
  // This clock does not advance, so no interval ever passes between reads.
  fx.manager.table->clock = fx.clock.function();
  verify_file_cached(file, std::string(64, 'a'), "j", fx.manager);
  EXPECT_TRUE(fx.listener->progress.empty()) << "a hash in no time reports nothing";
}

TEST(VerifyFileCached, NoProgressWithoutTimeOrSize) {
  VerifyFixture fx;
  const fs::path abc = fx.models / "abc";
  const fs::path empty = fx.models / "empty";
  test::write_file(abc, "abc");
  test::write_file(empty, "");

  // The "SHA256:" prefix is accepted and stripped: expected_sha256 holds the bare hex.
  auto matched = verify_file_cached(abc, "SHA256:" + kAbcSha, "j", fx.manager);
  EXPECT_EQ(matched.verdict, CheckVerdict::matched);
  EXPECT_EQ(matched.expected_sha256, kAbcSha);

  // Even with a second passing per clock read, an empty file is never read, so it reports no
  // progress.
  fx.manager.table->clock = [&] { return fx.clock.now += std::chrono::seconds(1); };
  auto nothing = verify_file_cached(empty, kEmptySha, "j", fx.manager);
  EXPECT_EQ(nothing.verdict, CheckVerdict::matched);
  EXPECT_EQ(nothing.actual_sha256, kEmptySha);
  EXPECT_EQ(nothing.bytes_hashed, 0u);
  EXPECT_TRUE(fx.listener->progress.empty());

  // A job id missing from the table still gets a verdict; there is simply no job to report
  // progress to.
  auto gone = verify_file_cached(abc, kAbcSha, "not-in-table", fx.manager);
  EXPECT_EQ(gone.verdict, CheckVerdict::matched);
  EXPECT_TRUE(fx.listener->progress.empty());

  // Without an expected digest the verdict is failed and nothing is hashed, yet checked_at is
  // still filled in.
  auto no_digest = verify_file_cached(abc, std::nullopt, "j", fx.manager);
  EXPECT_EQ(no_digest.verdict, CheckVerdict::failed);
  EXPECT_EQ(no_digest.actual_sha256, std::nullopt);
  EXPECT_FALSE(no_digest.checked_at.empty());

  EXPECT_FALSE(fs::exists(fx.dir / "verified-files")) << "no registered data directory";
}

}  // namespace
}  // namespace ostrand

// Verification and commit of a job's file, driven through recheck_job_file with files placed
// by the test and the finish task run on the test's thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "download/create.h"
#include "download/finish.h"
#include "download_fixture.h"
#include "private_files.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::kAbcSha;
using test::ManualClock;

// Calls `on_change` for every published change.
class CallbackListener : public JobListener {
 public:
  explicit CallbackListener(std::function<void(const Job&)> on_change)
      : on_change_(std::move(on_change)) {}
  // The tests below rely on this call happening while the finish task runs, so a callback can
  // change the job, raise a pause or alter files between hash reads.
  void job_changed(const Job& job) override { on_change_(job); }

 private:
  std::function<void(const Job&)> on_change_;
};

// Job "j" starts failed with two strikes, so a failure during finishing shows as three. Job "q" is
// queued behind it, so `released` tells whether finishing moved the queue on.
struct FinishFixture : DownloadFixture {
  Job saved;
  Job queued;

  // `content` goes to the .part file when `as_part` is true, otherwise straight to the final path.
  // bytes_total is taken from its size, so a case that wants a size mismatch has to change it
  // afterwards.
  explicit FinishFixture(const std::string& content = "abc", bool as_part = true) {
    // The test file is written inside models, so the directory is created first.
    test::create_private_dirs(models);
    saved = job("j", JobState::failed);
    saved.bytes_total = content.size();
    saved.strikes = 2;
    // "q" uses its own file name, so its paths never touch those of "j".
    queued = job("q", JobState::queued, "next.gguf");
    queued.queued_behind = saved.name;
    test::write_file(as_part ? saved.part_path : saved.final_path, content);
  }

  // Saves the jobs, re-checks "j" and runs the finish task (and nothing it starts).
  Job finish(const std::function<void(DownloadManager&)>& prepare = {}) {
    // Saving happens here, not in the constructor, so changes a test makes to `saved` after
    // construction still reach the manager, which loads the jobs from downloads.json on open.
    save({saved, queued});
    DownloadManager manager = open();
    // `prepare` runs after open and before the re-check, which lets a test swap the manager's
    // clock, listener or control before the task is spawned.
    if (prepare) prepare(manager);
    recheck_job_file(manager, "j");
    // The re-check only hands the finish task to the fixture's spawner. Clearing the list before
    // running the task means that anything the finish spawns, such as the queued job's transfer,
    // lands in an empty list and is never run.
    EXPECT_EQ(tasks->size(), 1u);
    auto task = std::move(tasks->front());
    tasks->clear();
    task();
    // "q" reaching connecting shows the queue was released, even though its transfer task stays
    // unrun.
    released = find_job(manager, "q")->state == JobState::connecting;
    return *find_job(manager, "j");
  }

  bool released = false;
};

// The part is renamed to the final path, strikes go from 2 back to 0, and the job read back from
// downloads.json equals the one in memory, so the outcome was persisted.
TEST(FinishDownload, MatchingPartIsCommittedAndReady) {
  FinishFixture fx;
  Job job = fx.finish();
  EXPECT_EQ(job.state, JobState::ready);
  EXPECT_EQ(job.strikes, 0u);
  EXPECT_EQ(job.check_progress, 1.0f);
  EXPECT_TRUE(job.bytes_verified_on_disk);
  ASSERT_TRUE(job.check);
  EXPECT_EQ(job.check->verdict, CheckVerdict::matched);
  EXPECT_EQ(job.check->actual_sha256, kAbcSha);
  EXPECT_EQ(job.check->bytes_hashed, 3u);
  EXPECT_EQ(job.library_model_id, std::nullopt);
  EXPECT_FALSE(fs::exists(fx.saved.part_path));
  EXPECT_EQ(test::read_file(fx.saved.final_path), "abc");
  EXPECT_TRUE(fx.released) << "the next queued job starts";
  // "j" was saved first, so it is the front of the document.
  auto saved = read_jobs_document(test::read_file(fx.downloads_json));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front(), job);
}

TEST(FinishDownload, OutcomesTable) {
  struct Case {
    std::string label;
    std::string content;
    bool as_part;
    std::function<void(FinishFixture&)> setup;
    JobState state;
    std::optional<std::string> fail_reason;
    std::optional<CheckVerdict> verdict;
    bool part_stays;
  };
  // Each row gives the content, whether it is written as .part, a setup run after construction,
  // then the expected state, fail reason, verdict and whether the .part survives. For example,
  // "one byte short" writes 2 bytes against bytes_total 3 and fails; "unknown size" clears
  // bytes_total and still ends ready; "no digest" ends check_failed because there is nothing to
  // compare.
  const std::vector<Case> cases = {
      {"final file only", "abc", false, {}, JobState::ready, std::nullopt, CheckVerdict::matched,
       false},
      {"one byte short", "ab", true, [](FinishFixture& fx) { fx.saved.bytes_total = 3; },
       JobState::failed, kDownloadSizeMismatch, std::nullopt, true},
      {"unknown size", "abc", true, [](FinishFixture& fx) { fx.saved.bytes_total.reset(); },
       JobState::ready, std::nullopt, CheckVerdict::matched, false},
      {"other digest", "abd", true, {}, JobState::mismatch, std::nullopt, CheckVerdict::mismatched,
       true},
      {"no digest", "abc", true, [](FinishFixture& fx) { fx.saved.expected_sha256.reset(); },
       JobState::check_failed, std::nullopt, CheckVerdict::failed, true},
      {"unsafe path", "abc", true,
       [](FinishFixture& fx) {
         // The final path is moved to the temporary root, outside models, which the finish refuses
         // with kUnsafeModelFilePath.
         fx.saved.final_path = (fx.dir / "model.gguf").string();
         fx.saved.part_path = fx.saved.final_path + ".part";
         // The constructor wrote the part at the old path, so the content is written again at the
         // new one.
         test::write_file(fx.saved.part_path, "abc");
       },
       JobState::failed, kUnsafeModelFilePath, std::nullopt, true},
      {"final path is a directory", "abc", true,
       [](FinishFixture& fx) { fs::create_directory(fx.saved.final_path); }, JobState::failed,
       kUnsafeModelFilePath, std::nullopt, true},
      {"unmanaged, both files gone", "abc", true,
       [](FinishFixture& fx) {
         fx.saved.managed = false;
         fx.saved.state = JobState::checking;
       },
       JobState::check_failed, std::nullopt, CheckVerdict::failed, false},
  };
  for (const Case& c : cases) {
    // Setup runs after the constructor and before finish() saves, so its edits to `saved` are what
    // the manager loads.
    FinishFixture fx(c.content, c.as_part);
    if (c.setup) c.setup(fx);
    Job job;
    if (c.label == "unmanaged, both files gone") {
      // recheck_job_file would call the job vanished; the finish task is started directly,
      // as the transfer does.
      fs::remove(fx.saved.part_path);
      fx.save({fx.saved, fx.queued});
      auto manager = fx.open();
      // This runs the finish on the test's thread, without going through the spawner.
      finish_download(manager, "j");
      job = *find_job(manager, "j");
      fx.released = find_job(manager, "q")->state == JobState::connecting;
    } else {
      job = fx.finish();
    }
    EXPECT_EQ(job.state, c.state) << c.label;
    EXPECT_EQ(job.fail_reason, c.fail_reason) << c.label;
    EXPECT_EQ(job.check ? std::optional(job.check->verdict) : std::nullopt, c.verdict) << c.label;
    EXPECT_EQ(fs::exists(fx.saved.part_path), c.part_stays) << c.label;
    EXPECT_TRUE(fx.released) << c.label;
    // Only the failing rows check strikes: the starting value of 2 rises to 3.
    if (c.state == JobState::failed) {
      EXPECT_EQ(job.strikes, 3u) << c.label;
    }
  }
}

TEST(FinishDownload, ARefusedRenameFailsAndKeepsThePartFile) {
  // As root the refusal comes from the fault shim instead (headless/download_commit_test.cpp).
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in a directory without write permission";
  FinishFixture fx;
  // 0500 leaves read and execute but no write, so renaming the .part into models fails with
  // EACCES.
  ASSERT_EQ(::chmod(fx.models.c_str(), 0500), 0);
  Job job = fx.finish();
  ::chmod(fx.models.c_str(), 0700);
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.fail_reason, kCannotCommitPrefix + system_error_text(EACCES));
  // The commit failed, so no verdict is recorded, even though the hash itself matched.
  EXPECT_EQ(job.check, std::nullopt);
  EXPECT_TRUE(fs::exists(fx.saved.part_path));
  EXPECT_FALSE(fs::exists(fx.saved.final_path));
  EXPECT_TRUE(fx.released);
}

TEST(FinishDownload, SizeAboveTheLimitIsRefusedWithoutHashing) {
  FinishFixture fx;
  // With no expected size, only the size limit can refuse the file.
  fx.saved.bytes_total.reset();
  UniqueFd fd(::open(fx.saved.part_path.c_str(), O_WRONLY | O_CLOEXEC));
  // The file is extended sparsely to one byte above kMaxModelFileBytes, without writing any data.
  if (::ftruncate(fd.get(), static_cast<off_t>(kMaxModelFileBytes + 1)) != 0) {
    GTEST_SKIP() << "the file system takes no sparse file of 2^40 + 1 bytes";
  }
  // The descriptor is closed before the finish opens the file.
  fd.reset();
  Job job = fx.finish();
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.fail_reason, kDownloadSizeMismatch);
  // No verdict is recorded, which shows the refusal came before any hashing.
  EXPECT_EQ(job.check, std::nullopt);
}

TEST(FinishDownload, FileTouchedBetweenHashAndCommitFails) {
  FinishFixture fx;
  ManualClock clock;
  int readings = 0;
  Job job = fx.finish([&](DownloadManager& manager) {
    // Readings: the re-check's save, the start of checking's save, then the verification's
    // start, which comes after the first stamp and before the hash.
    manager.table->clock = [&] {
      // On the third reading only the modification time is set (UTIME_OMIT keeps the access time).
      // The bytes, and so the hash, stay the same, but the stamp taken before hashing no longer
      // matches at commit.
      if (++readings == 3) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ::utimensat(AT_FDCWD, fx.saved.part_path.c_str(), times, 0);
      }
      // The clock never moves; only the count of readings matters here.
      return clock.now;
    };
  });
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.fail_reason, kFileChangedDuringVerification);
  EXPECT_TRUE(fs::exists(fx.saved.part_path));
  EXPECT_FALSE(fs::exists(fx.saved.final_path));
}

TEST(FinishDownload, PauseDuringHashingStopsBeforeTheCommit) {
  // Three reads of the hash; the clock moves a second per reading, so each read reports
  // progress, and the first report raises the pause flag.
  FinishFixture fx(std::string(2 * kHashReadSize + 1, 'm'));
  // A digest of zeros would end in mismatch, so a paused state can only come from the pause.
  fx.saved.expected_sha256 = std::string(64, '0');
  ManualClock clock;
  std::vector<float> progress;
  // The listener captures `control` by reference, and prepare sets it before any report arrives.
  std::shared_ptr<JobControl> control;
  auto listener = std::make_shared<CallbackListener>([&](const Job& job) {
    // Changes that enter checking with zero progress are ignored, so only hash reads are recorded.
    if (job.state == JobState::checking && job.check_progress > 0.0f) {
      progress.push_back(job.check_progress);
      control->pause = true;
    }
  });
  Job job = fx.finish([&](DownloadManager& manager) {
    manager.events.listener = listener;
    // `+=` returns the advanced time, so no two readings are equal.
    manager.table->clock = [&] { return clock.now += std::chrono::seconds(1); };
    control = job_control(manager, "j");
  });
  EXPECT_EQ(job.state, JobState::paused);
  EXPECT_EQ(job.check, std::nullopt) << "the verdict is not applied";
  EXPECT_TRUE(fs::exists(fx.saved.part_path));
  EXPECT_FALSE(fs::exists(fx.saved.final_path));
  EXPECT_TRUE(fx.released);
  // Although the pause is raised at the first report, all three reports arrive: the hash runs to
  // the end and the pause takes effect before the commit.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_FLOAT_EQ(progress[0], static_cast<float>(kHashReadSize) / (2 * kHashReadSize + 1));
  EXPECT_EQ(progress[2], 1.0f);
}

// A file of three hash reads whose digest is the job's: each read reports progress when the
// clock moves a second per reading.
struct HashedFinishFixture : FinishFixture {
  // The expected digest is taken from the file itself, so any failure comes from what the test
  // changes during the hash, not from the content.
  HashedFinishFixture() : FinishFixture(std::string(2 * kHashReadSize + 1, 'm')) {
    saved.expected_sha256 = sha256_hex(test::read_file(saved.part_path));
  }

  // Re-checks "j" with `during_hash` called once, from the first progress report.
  Job finish_changing(const std::function<void(DownloadManager&)>& during_hash) {
    return finish([&](DownloadManager& manager) {
      // `clock` is a member, so the lambda reaches it through `this`.
      manager.table->clock = [this] { return clock.now += std::chrono::seconds(1); };
      manager.events.listener = std::make_shared<CallbackListener>(
          [this, &manager, during_hash](const Job& job) {
            // `done` lets `during_hash` run only once. Filtering on "j" and checking progress
            // ignores changes to "q" and the announcement of checking.
            if (done || job.id != "j" || job.state != JobState::checking ||
                job.check_progress <= 0.0f) {
              return;
            }
            done = true;
            // This runs inside the listener, on the finish task's thread, between two hash reads.
            during_hash(manager);
          });
    });
  }

  ManualClock clock;
  bool done = false;
};

TEST(FinishDownload, AJobChangedDuringTheHashIsNotCommitted) {
  struct Case {
    std::string label;
    std::function<void(Job&, const FinishFixture&)> change;
  };
  const std::vector<Case> cases = {
      {"state changed", [](Job& job, const FinishFixture&) { job.state = JobState::paused; }},
      {"digest changed",
       [](Job& job, const FinishFixture&) { job.expected_sha256 = std::string(64, '0'); }},
      {"final path changed",
       [](Job& job, const FinishFixture& fx) { job.final_path = fx.final_path("moved.gguf"); }},
      {"part path changed",
       [](Job& job, const FinishFixture& fx) {
         job.part_path = fx.final_path("moved.gguf.part");
       }},
  };
  for (const Case& c : cases) {
    HashedFinishFixture fx;
    const std::string digest = *fx.saved.expected_sha256;
    Job job = fx.finish_changing([&](DownloadManager& manager) {
      // This edits the manager's copy of "j" while its hash is still running.
      update_job(manager, "j", SaveMode::forced, [&](Job& j) { c.change(j, fx); });
    });
    // Without this ASSERT, a change that never ran would let the checks below pass without testing
    // anything.
    ASSERT_TRUE(fx.done) << c.label << ": the hash reported no progress";
    EXPECT_NE(job.state, JobState::ready) << c.label;
    EXPECT_EQ(job.check, std::nullopt) << c.label << ": no verdict is applied";
    EXPECT_EQ(sha256_hex(test::read_file(fx.saved.part_path)), digest) << c.label;
    EXPECT_FALSE(fs::exists(fx.saved.final_path)) << c.label << ": nothing committed";
    // Nothing was moved to the new path either.
    EXPECT_FALSE(fs::exists(fx.final_path("moved.gguf"))) << c.label;
  }
}

TEST(FinishDownload, AFinalPathTakenDuringTheHashIsLeftAlone) {
  struct Case {
    std::string label;
    std::function<void(const FinishFixture&)> plant;
    std::function<bool(const FinishFixture&)> still_there;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside",
       [](const FinishFixture& fx) {
         // A link sits at the final path pointing to outside.gguf. If the commit followed the link
         // or replaced it, still_there or the outside file's content would change.
         fs::create_symlink(fx.dir / "outside.gguf", fx.saved.final_path);
       },
       [](const FinishFixture& fx) {
         return fs::is_symlink(fx.saved.final_path) &&
                fs::read_symlink(fx.saved.final_path) == fx.dir / "outside.gguf";
       }},
      {"a directory",
       [](const FinishFixture& fx) { fs::create_directory(fx.saved.final_path); },
       [](const FinishFixture& fx) {
         // symlink_status is used so that a link to a directory does not count as a directory.
         return fs::is_directory(fs::symlink_status(fx.saved.final_path)) &&
                fs::is_empty(fx.saved.final_path);
       }},
  };
  for (const Case& c : cases) {
    HashedFinishFixture fx;
    // The outside file holds "keep", so the test can show it is neither overwritten nor replaced.
    test::write_private_file(fx.dir / "outside.gguf", "keep");
    const std::string digest = *fx.saved.expected_sha256;
    Job job = fx.finish_changing([&](DownloadManager&) { c.plant(fx); });
    ASSERT_TRUE(fx.done) << c.label << ": the hash reported no progress";
    EXPECT_EQ(job.state, JobState::failed) << c.label;
    EXPECT_EQ(job.fail_reason, kUnsafeModelFilePath) << c.label;
    EXPECT_EQ(job.check, std::nullopt) << c.label;
    EXPECT_TRUE(c.still_there(fx)) << c.label << ": what took the final path is untouched";
    EXPECT_EQ(test::read_file(fx.dir / "outside.gguf"), "keep") << c.label;
    EXPECT_EQ(sha256_hex(test::read_file(fx.saved.part_path)), digest) << c.label;
    EXPECT_TRUE(fx.released) << c.label;
  }
}

TEST(FinishDownload, APartSwappedForACopyWithTheSameSizeAndTimeFails) {
  // The copy holds the same bytes, so its hash matches: only its identity tells it apart.
  FinishFixture fx;
  // The job is left in getting and the finish is called directly, as happens after a transfer.
  fx.saved.state = JobState::getting;
  fx.save({fx.saved, fx.queued});
  DownloadManager manager = fx.open();
  ManualClock clock;
  bool checking_announced = false;
  bool swapped = false;
  manager.events.listener = std::make_shared<CallbackListener>([&](const Job& job) {
    // The flag rises when checking is published, which comes after the commit stamp of the part.
    if (job.id == "j" && job.state == JobState::checking) checking_announced = true;
  });
  // The first clock reading after checking was announced is the start of the verification,
  // after the commit stamp of the .part was taken and before the file is opened for the hash.
  manager.table->clock = [&] {
    // The swap happens only once, at the first clock reading after the flag.
    if (checking_announced && !swapped) {
      swapped = true;
      const fs::path copy = fx.models / "copy";
      // The copy is made inside models, so the rename below stays in one directory, and it holds
      // the same bytes.
      test::write_private_file(copy, "abc");
      struct stat st{};
      ::stat(fx.saved.part_path.c_str(), &st);
      // Copying both the access and modification times makes the copy's size and stamps equal to
      // those of the part.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
      // The rename replaces the part in one step, before the file is opened for the hash.
      fs::rename(copy, fx.saved.part_path);
    }
    return clock.now;
  };
  finish_download(manager, "j");
  ASSERT_TRUE(swapped);
  Job job = *find_job(manager, "j");
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.fail_reason, kFileChangedDuringVerification);
  // The copy stays in place as the part; the finish does not remove it.
  EXPECT_EQ(test::read_file(fx.saved.part_path), "abc");
  EXPECT_FALSE(fs::exists(fx.saved.final_path));
  EXPECT_EQ(find_job(manager, "q")->state, JobState::connecting);
}

}  // namespace
}  // namespace ostrand

// The download manager: the job table, its saves, the update operations, the release of
// queued jobs and the file-name rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/manager.h"
#include "download_fixture.h"
#include "private_files.h"
#include "support/detached_call.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::ManualClock;
using test::write_private_file;

// Keeps a full copy of each announced job, so a test can count announcements and compare the last
// one with the stored job.
class CountingListener : public JobListener {
 public:
  void job_changed(const Job& job) override { seen.push_back(job); }
  std::vector<Job> seen;
};

TEST(OpenDownloadManager, ReadsOnlyAPrivateValidFile) {
  DownloadFixture fx;
  fx.save({fx.job("a", JobState::paused)});
  EXPECT_EQ(fx.open().table->jobs.size(), 1u);

  ::chmod(fx.downloads_json.c_str(), 0666);
  // The same valid file after chmod 0666 is ignored because group and others can write it.
  EXPECT_TRUE(fx.open().table->jobs.empty()) << "a file others may write is not trusted";

  // A private file whose only job is just a numeric id is not a usable table and reads as no jobs.
  write_private_file(fx.downloads_json, "{\"jobs\":[{\"id\":1}]}");
  EXPECT_TRUE(fx.open().table->jobs.empty());

  fs::remove(fx.downloads_json);
  // With a FIFO in place of the file, the open has to return with no jobs rather than wait for a
  // writer.
  ASSERT_EQ(::mkfifo(fx.downloads_json.c_str(), 0600), 0);
  EXPECT_TRUE(fx.open().table->jobs.empty()) << "a FIFO must not block the open";

  fs::remove(fx.downloads_json);
  // Without a file the table is empty, and the open leaves the file system untouched.
  auto manager = fx.open();
  EXPECT_TRUE(manager.table->jobs.empty());
  EXPECT_FALSE(fs::exists(fx.models)) << "opening creates nothing";
  EXPECT_FALSE(fs::exists(fx.downloads_json));
}

// The saved table with one job, padded with trailing blanks to `size` bytes when given.
std::string one_job_document(const DownloadFixture& fx, std::size_t size = 0) {
  // Trailing spaces keep the JSON valid while reaching an exact byte size; for example, a 150-byte
  // text asked to be 200 gets 50 blanks. A size of 0, or one below the text's length, leaves it
  // unchanged.
  std::string text = jobs_document({fx.job("a", JobState::paused)}).dump(2);
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

// Opens a manager over the fixture's files on a thread of its own, so that an open that
// blocks fails the test instead of hanging it.
struct BackgroundOpen {
  // The lambda captures a copy of the shared counter and copies of the paths, never the fixture,
  // so a thread still running after the test gives up touches only its own data. `jobs` is
  // declared before `call`, so it is initialised before the lambda copies it.
  explicit BackgroundOpen(const DownloadFixture& fx)
      : call([jobs = jobs, dir = fx.dir.path(), json = fx.downloads_json, models = fx.models] {
          *jobs = open_download_manager(NetContext::for_data_dir(dir), json, models, nullptr)
                      .table->jobs.size();
        }) {}

  // The number of jobs read, or none while the open has not returned after `limit`.
  std::optional<std::size_t> jobs_read(std::chrono::milliseconds limit) const {
    // On a timeout the counter has not been written by the open, so no count is returned.
    if (!call.wait_for(limit)) return std::nullopt;
    return jobs->load();
  }

  // Shared with the detached call so the count outlives this object if the call is still running.
  std::shared_ptr<std::atomic<std::size_t>> jobs = std::make_shared<std::atomic<std::size_t>>(0);
  test::DetachedCall call;
};

// Each case places downloads.json in its own way, opens the manager on a background thread and
// expects one job from a trusted file and zero from any other.
TEST(OpenDownloadManager, AFileThatCannotBeTrustedReadsAsAnEmptyTable) {
  struct Case {
    std::string label;
    // Places downloads.json; returns a descriptor to keep open while the manager opens.
    std::function<UniqueFd(const DownloadFixture&)> place;
    std::size_t jobs;
  };
  // Builds a placer that writes the one-job document padded to `size` bytes and holds no
  // descriptor.
  const auto document = [](std::size_t size) {
    return [size](const DownloadFixture& fx) {
      write_private_file(fx.downloads_json, one_job_document(fx, size));
      return UniqueFd();
    };
  };
  // Builds a placer that writes a private file and then widens its mode.
  const auto with_mode = [](mode_t mode) {
    return [mode](const DownloadFixture& fx) {
      write_private_file(fx.downloads_json, one_job_document(fx));
      ::chmod(fx.downloads_json.c_str(), mode);
      return UniqueFd();
    };
  };
  // The size limit is inclusive: exactly kDownloadsJsonReadLimit bytes are read, and one more byte
  // drops the whole table. A symbolic link is refused even when it points at a private file.
  const std::vector<Case> cases = {
      {"a private file", document(0), 1},
      {"exactly the size limit", document(kDownloadsJsonReadLimit), 1},
      {"one byte over the size limit", document(kDownloadsJsonReadLimit + 1), 0},
      {"a symbolic link to a private file",
       [](const DownloadFixture& fx) {
         write_private_file(fx.dir / "elsewhere.json", one_job_document(fx));
         fs::create_symlink(fx.dir / "elsewhere.json", fx.downloads_json);
         return UniqueFd();
       },
       0},
      {"writable by the group", with_mode(0620), 0},
      {"writable by others", with_mode(0602), 0},
      {"a FIFO that a writer holds open",
       [](const DownloadFixture& fx) {
         EXPECT_EQ(::mkfifo(fx.downloads_json.c_str(), 0600), 0);
         // Open for writing too, so that a read of the FIFO would wait for data.
         return UniqueFd(::open(fx.downloads_json.c_str(), O_RDWR | O_CLOEXEC));
       },
       0},
  };
  for (const Case& c : cases) {
    DownloadFixture fx;
    // The returned descriptor stays open for the whole case, so the FIFO keeps its writer while
    // the manager opens.
    UniqueFd writer = c.place(fx);
    BackgroundOpen open(fx);
    const auto jobs = open.jobs_read(std::chrono::seconds(20));
    // The second wait's result is ignored. Because `jobs` stays empty, the case is still reported
    // as a failure below.
    if (!jobs && writer) {
      // The open waits for the FIFO's writer: let it end before the directory goes away.
      (void)write_all(writer.get(), one_job_document(fx));
      writer.reset();
      open.jobs_read(std::chrono::seconds(60));
    }
    if (!jobs) {
      ADD_FAILURE() << c.label << ": opening the manager did not return";
      continue;
    }
    EXPECT_EQ(*jobs, c.jobs) << c.label;
  }
}

// A table that repeats an id: the first holder keeps it, each later one gets the first free
// "{id}-{n}", and a save keeps the new ids.
TEST(OpenDownloadManager, RepeatedIdsAreMadeUnique) {
  // With ids a, a, a-2, b, a, b, the first "a" keeps its id. The second "a" skips "a-2", which a
  // later entry holds, and becomes "a-3". The third "a" becomes "a-4", and the second "b" becomes
  // "b-2".
  DownloadFixture fx;
  std::vector<Job> saved;
  for (const char* id : {"a", "a", "a-2", "b", "a", "b"}) {
    saved.push_back(fx.job(id, JobState::paused));
  }
  fx.save(saved);
  auto manager = fx.open();
  std::vector<std::string> ids;
  for (const Job& job : manager.table->jobs) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a-3", "a-2", "b", "a-4", "b-2"}));

  // A state change forces a save, so reopening shows that the renamed ids were written and that
  // "a-4" can still be addressed.
  set_job_state(manager, "a-4", JobState::failed);
  auto reopened = fx.open();
  std::vector<std::string> reread;
  for (const Job& job : reopened.table->jobs) reread.push_back(job.id);
  EXPECT_EQ(reread, ids);
  EXPECT_EQ(find_job(reopened, "a-4")->state, JobState::failed);
}

// In these cases, a file in a directory named "headless" maps to a store beside that directory,
// and a file in any other directory maps to a store inside it. A false flag, or a bare file name
// with no directory, gives no root.
TEST(OpenDownloadManager, SharedStoreRootBesideTheHeadlessDirectory) {
  EXPECT_EQ(shared_store_root("/d/app/headless/downloads.json", true),
            fs::path("/d/app/shared-store/v1"));
  EXPECT_EQ(shared_store_root("/d/other/downloads.json", true), fs::path("/d/other/shared-store/v1"));
  EXPECT_EQ(shared_store_root("/d/app/headless/downloads.json", false), std::nullopt);
  EXPECT_EQ(shared_store_root("downloads.json", true), std::nullopt);
  DownloadFixture fx;
  EXPECT_EQ(fx.open().store_root, std::nullopt) << "the store flag ships off";
}

TEST(SaveJobs, ThrottledSavesWriteAtMostOncePerFiveSeconds) {
  DownloadFixture fx;
  ManualClock clock;
  fx.save({fx.job("a", JobState::getting)});
  auto manager = fx.open();
  // The forced save that follows sets the time the first step measures from.
  manager.table->clock = clock.function();
  // The file is removed before each update, so its presence afterwards shows whether that update
  // wrote.
  fs::remove(fx.downloads_json);
  set_job_state(manager, "a", JobState::getting);  // forced: writes
  ASSERT_TRUE(fs::exists(fx.downloads_json));

  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    SaveMode mode;
    bool writes;
  };
  using std::chrono::milliseconds;
  // Traced from the forced save: 3 s gives no write, and 5.000 s still gives no write because the
  // interval must be exceeded. At 5.001 s a throttled save writes. Each forced save writes
  // regardless and restarts the count, so 4.999 s after one gives no write.
  const std::vector<Step> steps = {
      {milliseconds(3000), SaveMode::throttled, false},
      {milliseconds(2000), SaveMode::throttled, false},  // exactly 5.000 s after the last save
      {milliseconds(1), SaveMode::throttled, true},      // 5.001 s
      {milliseconds(0), SaveMode::forced, true},
      {milliseconds(4999), SaveMode::throttled, false},
      {milliseconds(0), SaveMode::forced, true},
  };
  std::uint64_t speed = 0;
  for (const Step& step : steps) {
    clock.now += step.after;
    fs::remove(fx.downloads_json);
    // Each step stores a distinct speed, so the final file must hold the sixth value.
    ++speed;
    update_job(manager, "a", step.mode, [speed](Job& job) { job.speed_bps = speed; });
    EXPECT_EQ(fs::exists(fx.downloads_json), step.writes) << "step " << speed;
  }
  auto saved = read_jobs_document(test::read_file(fx.downloads_json));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front().speed_bps, speed) << "a save writes the whole current table";
}

TEST(SaveJobs, AFailedSaveIsKeptUntilASaveSucceeds) {
  DownloadFixture fx;
  fx.save({fx.job("a", JobState::getting)});
  auto manager = fx.open();
  // Others may write this directory, so the directory check refuses every save into it.
  const fs::path shared = fx.dir / "shared";
  test::create_private_dirs(shared);
  // Mode 0777 makes the directory writable by others.
  fs::permissions(shared, fs::perms(0777));
  // Redirecting the path after open means only the saves below go to the shared directory.
  manager.table->path = shared / "downloads.json";
  EXPECT_EQ(last_save_error(manager), std::nullopt);

  set_job_state(manager, "a", JobState::paused);
  EXPECT_EQ(last_save_error(manager), kDataDirNotPrivate);
  set_job_state(manager, "a", JobState::getting);
  EXPECT_EQ(last_save_error(manager), kDataDirNotPrivate) << "kept while saves fail";

  fs::permissions(shared, fs::perms(0700));
  set_job_state(manager, "a", JobState::paused);
  EXPECT_EQ(last_save_error(manager), std::nullopt) << "cleared by a save that succeeds";
  auto saved = read_jobs_document(test::read_file(shared / "downloads.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front().state, JobState::paused);
}

// This manager has made no throttled save yet, so there is no earlier save to throttle against and
// the first one writes at once.
TEST(SaveJobs, FirstThrottledSaveWrites) {
  DownloadFixture fx;
  fx.save({fx.job("a", JobState::getting)});
  auto manager = fx.open();
  fs::remove(fx.downloads_json);
  update_job(manager, "a", SaveMode::throttled, [](Job&) {});
  EXPECT_TRUE(fs::exists(fx.downloads_json));
}

TEST(UpdateOperations, StateChangesMeasureTheFiles) {
  DownloadFixture fx;
  test::create_private_dirs(fx.models);
  Job job = fx.job("a", JobState::getting);
  job.speed_bps = 100;
  job.eta_seconds = 5;
  job.eta_withheld = true;
  job.bytes_done = 77;
  fx.save({job});
  auto listener = std::make_shared<CountingListener>();
  auto manager = open_download_manager(NetContext::for_data_dir(fx.dir.path()), fx.downloads_json,
                                       fx.models, listener);

  // Stalled keeps the speed and ETA, and with no .part file on disk it leaves bytes_done as saved
  // and unverified.
  auto stalled = set_job_state(manager, "a", JobState::stalled);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->speed_bps, 100u);
  EXPECT_EQ(stalled->eta_seconds, 5u);
  EXPECT_EQ(stalled->bytes_done, 77u) << "no .part file: unchanged";
  EXPECT_FALSE(stalled->bytes_verified_on_disk);

  test::write_file(job.part_path, "abcd");
  // Pausing zeroes the speed, drops the ETA and its withheld flag, and takes bytes_done from the
  // four-byte .part file.
  auto paused = set_job_state(manager, "a", JobState::paused);
  EXPECT_EQ(paused->speed_bps, 0u);
  EXPECT_EQ(paused->eta_seconds, std::nullopt);
  EXPECT_FALSE(paused->eta_withheld);
  EXPECT_EQ(paused->bytes_done, 4u);
  EXPECT_TRUE(paused->bytes_verified_on_disk);

  // Once the .part is renamed, only the final file exists, and a state change measures its four
  // bytes instead.
  fs::rename(job.part_path, job.final_path);
  auto checking = set_job_state(manager, "a", JobState::checking);
  EXPECT_EQ(checking->bytes_done, 4u);
  EXPECT_TRUE(checking->bytes_verified_on_disk) << "the final file counts for a state change";

  auto failed = fail_job(manager, "a", "boom");
  EXPECT_EQ(failed->state, JobState::failed);
  EXPECT_EQ(failed->fail_reason, "boom");
  EXPECT_FALSE(failed->bytes_verified_on_disk) << "but not for a failure";
  // Each failure adds a strike, so the second failure gives 2.
  EXPECT_EQ(fail_job(manager, "a", "again")->strikes, 2u);

  // A matched verdict moves the job to ready, clears its strikes, completes check_progress and
  // stores the whole result.
  CheckedPatch patch;
  patch.result.verdict = CheckVerdict::matched;
  auto ready = mark_checked(manager, "a", patch);
  EXPECT_EQ(ready->state, JobState::ready);
  EXPECT_EQ(ready->strikes, 0u);
  EXPECT_EQ(ready->check_progress, 1.0f);
  EXPECT_EQ(ready->check, patch.result);
  EXPECT_TRUE(ready->bytes_verified_on_disk);

  EXPECT_EQ(set_job_state(manager, "missing", JobState::paused), std::nullopt);
  // Six announcements: stalled, paused, checking, two failures and ready. The missing job returns
  // nothing and announces nothing.
  EXPECT_EQ(listener->seen.size(), 6u) << "every change but the missing job is announced";
  EXPECT_EQ(listener->seen.back(), *ready);
  EXPECT_EQ(find_job(manager, "a"), ready);
}

TEST(UpdateOperations, AFailReasonIsStoredAsValidUtf8) {
  DownloadFixture fx;
  fx.save({fx.job("a", JobState::getting)});
  auto manager = fx.open();
  // "\xff" never occurs in UTF-8, and "\xe2\x82" is a three-byte sequence cut short at the end.
  // Each becomes one U+FFFD.
  auto failed = fail_job(manager, "a", "bad \xff byte, cut \xe2\x82");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fail_reason, "bad \uFFFD byte, cut \uFFFD");
  EXPECT_EQ(last_save_error(manager), std::nullopt);
  auto saved = read_jobs_document(test::read_file(fx.downloads_json));
  ASSERT_TRUE(saved.has_value());
  // The saved reason matches the stored one, so the save writes the repaired text.
  EXPECT_EQ(saved->front(), *failed);
}

TEST(JobEvents, ChannelKeepsTheNewestSixtyFourPerSubscriber) {
  DownloadFixture fx;
  fx.save({fx.job("a", JobState::getting)});
  auto manager = fx.open();
  // These hundred publications happen before any subscriber exists.
  for (int i = 0; i < 100; ++i) publish_job(manager, *find_job(manager, "a"));
  auto receiver = manager.events.channel->subscribe();
  EXPECT_EQ(receiver->try_receive(), std::nullopt) << "nothing is kept without a subscriber";
  // A hundred updates arrive, but only the newest kJobEventSlots survive. With 64 slots, values 0
  // to 35 are dropped and 36 to 99 remain.
  for (std::uint64_t i = 0; i < 100; ++i) {
    update_job(manager, "a", SaveMode::throttled, [i](Job& job) { job.bytes_done = i; });
  }
  std::vector<std::uint64_t> got;
  while (auto job = receiver->try_receive()) got.push_back(job->bytes_done);
  ASSERT_EQ(got.size(), kJobEventSlots);
  EXPECT_EQ(got.front(), 36u);
  EXPECT_EQ(got.back(), 99u);
}

TEST(ReleaseQueuedBehind, StartsOnlyTheFirstQueuedJobWhenNoneIsActive) {
  DownloadFixture fx;
  Job checking = fx.job("c", JobState::checking, "c.gguf");
  Job first = fx.job("q1", JobState::queued, "q1.gguf");
  Job second = fx.job("q2", JobState::queued, "q2.gguf");
  // Both queued jobs wait behind the checking job's name.
  first.queued_behind = second.queued_behind = checking.name;
  fx.save({checking, first, second});
  auto manager = fx.open();

  // While "c" is checking, a release starts nothing.
  release_queued_behind(manager);
  EXPECT_TRUE(fx.tasks->empty());
  EXPECT_EQ(find_job(manager, "q1")->state, JobState::queued);

  // Once "c" is ready, the release starts the first queued job in table order.
  set_job_state(manager, "c", JobState::ready);
  release_queued_behind(manager);
  release_queued_behind(manager);  // the picked job is active now: a second release waits
  EXPECT_EQ(fx.tasks->size(), 1u);
  auto started = find_job(manager, "q1");
  // The started job moves to connecting with its queue link cleared. "q2" stays queued, now behind
  // "org/model".
  EXPECT_EQ(started->state, JobState::connecting);
  EXPECT_EQ(started->queued_behind, std::nullopt);
  auto waiting = find_job(manager, "q2");
  EXPECT_EQ(waiting->state, JobState::queued);
  EXPECT_EQ(waiting->queued_behind, "org/model");
}

// Each id gets one shared control handle, created on first request. A later token replaces an
// earlier one, and taking a token empties its slot.
TEST(JobControlMap, OneHandlePerIdAndTokensAreTakenOnce) {
  DownloadFixture fx;
  auto manager = fx.open();
  auto control = job_control(manager, "a");
  control->pause = true;
  EXPECT_EQ(job_control(manager, "a"), control);
  EXPECT_NE(job_control(manager, "b"), control);
  EXPECT_FALSE(job_control(manager, "b")->pause);

  put_completion_token(manager, "a", CompletionToken{"t1"});
  put_completion_token(manager, "a", CompletionToken{"t2"});
  EXPECT_EQ(take_completion_token(manager, "a"), CompletionToken{"t2"});
  EXPECT_EQ(take_completion_token(manager, "a"), std::nullopt);
}

// Only the last component after "/" or "\" is kept, and ordinary, no-break and ideographic spaces
// are trimmed from the ends but kept inside. Names are limited to 240 characters. The empty name,
// a leading or trailing dot, device names such as CON, COM1 or LPT9 (any case, with or without an
// extension), the characters : < > " | ? * and control characters including tab, DEL and U+0085
// are rejected. COM0 and CONSOLE pass.
TEST(SafeFileName, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"model.gguf", "model.gguf"},
      {"sub/dir/Model.Q4.gguf", "Model.Q4.gguf"},
      {"a\\b\\c.gguf", "c.gguf"},
      {" \u00a0spaced.gguf\u3000", "spaced.gguf"},
      {"COM0.gguf", "COM0.gguf"},
      {"CONSOLE.gguf", "CONSOLE.gguf"},
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(241, 'x'), std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {".hidden", std::nullopt},
      {"name.", std::nullopt},
      {"CON.gguf", std::nullopt},
      {"con", std::nullopt},
      {"com1.txt", std::nullopt},
      {"LPT9", std::nullopt},
      {"a:b.gguf", std::nullopt},
      {"a<b", std::nullopt},
      {"a>b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a|b", std::nullopt},
      {"a?b", std::nullopt},
      {"a*b", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\u0085x", std::nullopt},
      {"nbsp\u00a0inside", "nbsp\u00a0inside"},
  };
  // On failure the input text is printed so the failing row can be told apart.
  for (const auto& [text, expected] : cases) EXPECT_EQ(safe_file_name(text), expected) << text;
}

TEST(JobPathsSafe, Table) {
  DownloadFixture fx;
  test::create_private_dirs(fx.models);
  auto with = [&](const std::string& final_path, const std::string& part_path) {
    Job job = fx.job("a", JobState::checking);
    job.final_path = final_path;
    job.part_path = part_path;
    return job;
  };
  const std::string good = fx.final_path("m.gguf");
  struct Case {
    std::string label;
    Job job;
    bool safe;
  };
  // Setting managed to false does not exempt a job from the path rules.
  Job unmanaged = with("/etc/passwd", "/etc/passwd.part");
  unmanaged.managed = false;
  // The final path must lie directly under models with no "..". The part path must be the final
  // path plus ".part". The file name must pass safe_file_name and be valid UTF-8, and a trailing
  // slash leaves no name at all.
  std::vector<Case> cases = {
      {"ordinary", with(good, good + ".part"), true},
      {"outside", with((fx.dir / "m.gguf").string(), (fx.dir / "m.gguf.part").string()), false},
      {"unmanaged outside", unmanaged, false},
      {"dot dot", with((fx.models / ".." / "m.gguf").string(), good + ".part"), false},
      {"part elsewhere", with(good, (fx.dir / "m.gguf.part").string()), false},
      {"part name", with(good, fx.final_path("x.part")), false},
      {"unsafe name", with(fx.final_path("CON.gguf"), fx.final_path("CON.gguf.part")), false},
      {"no name", with(fx.models.string() + "/", good + ".part"), false},
      {"bad utf-8", with(fx.final_path("\xff.gguf"), fx.final_path("\xff.gguf.part")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(job_paths_safe(fx.models, c.job), c.safe) << c.label;

  const Job job = with(good, good + ".part");
  // An existing regular file with a single link still passes.
  test::write_file(good, "x");
  EXPECT_TRUE(job_paths_safe(fx.models, job));
  // A hard link elsewhere raises the link count to two, and the paths are refused.
  fs::create_hard_link(good, fx.dir / "other");
  EXPECT_FALSE(job_paths_safe(fx.models, job)) << "a second link";
  fs::remove(fx.dir / "other");
  // A symbolic link at the part path is refused even though its target does not exist.
  fs::create_symlink(fx.dir / "target", good + ".part");
  EXPECT_FALSE(job_paths_safe(fx.models, job)) << "a link";
  fs::remove(good + ".part");
  fs::create_directory(good + ".part");
  EXPECT_FALSE(job_paths_safe(fx.models, job)) << "a directory";
}

}  // namespace
}  // namespace ostrand

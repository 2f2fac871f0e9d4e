// Job creation, the reuse of saved jobs, resume, re-check and the choice of file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "download/create.h"
#include "download_fixture.h"
#include "text_util.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::kAbcSha;

// Builds a 3-byte request for org/model whose file name also forms the URL's last segment. The
// expected digest defaults to kAbcSha, a full 64-digit digest, which the name tests below treat as
// strict.
JobRequest request_for(const std::string& file_name = "model.gguf",
                       std::optional<std::string> digest = kAbcSha) {
  JobRequest request;
  request.bytes_total = 3;
  request.program_id = "org/model";
  request.name = "org/model";
  request.file_name = file_name;
  request.url = "http://127.0.0.1:9/files/" + file_name;
  request.expected_sha256 = std::move(digest);
  return request;
}

TEST(CreateDownloadJob, FillsTheNewJob) {
  DownloadFixture fx;
  auto manager = fx.open();
  JobRequest request = request_for("sub/dir/Model.Q4.gguf");
  request.license_label = "MIT";
  request.scan_flagged = true;
  request.handoff = true;
  // resume_or_create_cli_job finds no saved job here, so it creates one and starts it at once.
  auto made = resume_or_create_cli_job(manager, request);
  EXPECT_TRUE(made.started);
  const Job& job = made.job;
  // The id is "dl-", the program id, a dash and digits.
  EXPECT_TRUE(std::regex_match(job.id, std::regex("dl-org/model-[0-9]+"))) << job.id;
  EXPECT_EQ(job.state, JobState::connecting);
  // Only the last path component of the requested name is used on disk, while file_name keeps the
  // full requested path.
  EXPECT_EQ(job.final_path, fx.final_path("Model.Q4.gguf"));
  EXPECT_EQ(job.part_path, fx.final_path("Model.Q4.gguf.part"));
  EXPECT_EQ(job.file_name, "sub/dir/Model.Q4.gguf");
  EXPECT_EQ(job.bytes_total, 3u);
  EXPECT_EQ(job.license_label, "MIT");
  EXPECT_TRUE(job.scan_flagged);
  EXPECT_TRUE(job.handoff);
  EXPECT_TRUE(job.managed);
  EXPECT_EQ(job.check, std::nullopt);
  EXPECT_EQ(job.queued_behind, std::nullopt);
  // The models directory did not exist before; creating the job makes it.
  EXPECT_TRUE(fs::is_directory(fx.models)) << "the downloads directory is made at creation";
  EXPECT_EQ(fx.tasks->size(), 1u) << "the transfer starts";
  EXPECT_EQ(find_job(manager, job.id), job);
  // The new job is already in downloads.json when the call returns.
  auto saved = read_jobs_document(test::read_file(fx.downloads_json));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front(), job);

  // A second job created in the same fixture gets a distinct id.
  auto second = create_download_job(manager, request_for("other.gguf"), true);
  EXPECT_NE(second.id, job.id);
}

TEST(CreateDownloadJob, QueuesBehindTheActiveJob) {
  DownloadFixture fx;
  // A saved job in the getting state counts as active, so new jobs wait instead of starting.
  Job active = fx.job("busy", JobState::getting, "busy.gguf");
  active.name = "Busy Model";
  fx.save({active});
  auto manager = fx.open();
  auto one = create_download_job(manager, request_for("one.gguf"), true);
  auto two = resume_or_create_cli_job(manager, request_for("two.gguf")).job;
  for (const Job& job : {one, two}) {
    EXPECT_EQ(job.state, JobState::queued);
    // queued_behind carries the active job's display name, not its id.
    EXPECT_EQ(job.queued_behind, "Busy Model");
  }
  // No transfer task is queued while another job is active.
  EXPECT_TRUE(fx.tasks->empty());
}

TEST(CreateDownloadJob, NameChoice) {
  struct Case {
    std::string label;
    std::string file_name;
    std::optional<std::string> digest;
    std::vector<std::string> on_disk;
    std::vector<std::pair<std::string, std::string>> jobs;  // programId, final file name
    std::string expected;
  };
  const std::string other = "other/program";
  const std::string same = "org/model";
  // The cases show how a name is chosen. With a full digest, a final file or its .part on disk
  // takes the name, and -2, -3 and so on are inserted before the extension. Without a full digest,
  // the disk is ignored until another program's job forces a suffix; the suffixes then skip files
  // already on disk. A .part name takes its suffix before ".part". Hidden names, a trailing dot,
  // device names, a colon or 241 characters all fall back to model.gguf.
  const std::vector<Case> cases = {
      {"free", "model.gguf", kAbcSha, {}, {}, "model.gguf"},
      {"on disk", "model.gguf", kAbcSha, {"model.gguf"}, {}, "model-2.gguf"},
      {"two on disk", "model.gguf", kAbcSha, {"model.gguf", "model-2.gguf"}, {}, "model-3.gguf"},
      {"part on disk", "model.gguf", kAbcSha, {"model.gguf.part"}, {}, "model-2.gguf"},
      {"path taken", "sub/dir/Model.Q4.gguf", kAbcSha, {"Model.Q4.gguf"}, {}, "Model.Q4-2.gguf"},
      {"no digest ignores disk", "model.gguf", std::nullopt, {"model.gguf"}, {}, "model.gguf"},
      {"short digest ignores disk", "model.gguf", kAbcSha.substr(1), {"model.gguf"}, {},
       "model.gguf"},
      {"no digest, same program's job", "model.gguf", std::nullopt, {}, {{same, "model.gguf"}},
       "model.gguf"},
      {"no digest, other program's job", "model.gguf", std::nullopt, {}, {{other, "model.gguf"}},
       "model-2.gguf"},
      {"variant on disk is skipped without digest", "model.gguf", std::nullopt,
       {"model-2.gguf"}, {{other, "model.gguf"}}, "model-3.gguf"},
      {"another job's .part", "x.gguf.part", kAbcSha, {}, {{same, "x.gguf"}}, "x.gguf-2.part"},
      {"another job's .part without digest", "x.gguf.part", std::nullopt, {}, {{same, "x.gguf"}},
       "x.gguf-2.part"},
      {"a .part that is another job's file", "y.gguf", std::nullopt, {}, {{same, "y.gguf.part"}},
       "y-2.gguf"},
      {"hidden name", ".hidden", kAbcSha, {}, {}, "model.gguf"},
      {"trailing dot", "name.", kAbcSha, {}, {}, "model.gguf"},
      {"device name", "CON.gguf", kAbcSha, {}, {}, "model.gguf"},
      {"colon", "a:b.gguf", kAbcSha, {}, {}, "model.gguf"},
      {"long", std::string(241, 'n'), kAbcSha, {}, {}, "model.gguf"},
      {"no extension", "weights", kAbcSha, {"weights"}, {}, "weights-2"},
  };
  for (const Case& c : cases) {
    DownloadFixture fx;
    test::create_private_dirs(fx.models);
    for (const auto& name : c.on_disk) test::write_file(fx.models / name, "x");
    std::vector<Job> saved;
    for (const auto& [program, name] : c.jobs) {
      // The saved jobs are in the mismatch state, which is never reused, so they only hold names.
      Job job = fx.job("saved-" + name, JobState::mismatch, name);
      job.program_id = program;
      saved.push_back(job);
    }
    fx.save(saved);
    auto manager = fx.open();
    auto job = resume_or_create_cli_job(manager, request_for(c.file_name, c.digest)).job;
    EXPECT_EQ(job.final_path, fx.final_path(c.expected)) << c.label;
  }
}

TEST(CreateDownloadJob, FallbackNameUsesTheProgramId) {
  DownloadFixture fx;
  auto manager = fx.open();
  JobRequest request = request_for(".hidden");
  request.program_id = "vendor/Good.Name";
  // The fallback name is the last segment of the program id plus ".gguf", with its dot kept.
  EXPECT_EQ(create_download_job(manager, request, true).final_path,
            fx.final_path("Good.Name.gguf"));
}

TEST(ResumeOrCreateCliJob, ReuseMatrix) {
  struct Case {
    std::string label;
    JobState saved_state;
    bool final_exists;
    bool other_active;
    std::optional<std::uint64_t> saved_total;
    bool managed;
    bool reused;
    JobState state;  // of the returned job
    bool started;
    std::size_t tasks;
  };
  using enum JobState;
  // A saved job is reused only when its state, size, managed flag and digest fit the request. A
  // saved total that is unknown still counts as a match. A ready or checkFailed job with its file
  // present is rechecked, even beside an active job. Paused, failed, offline, diskFull and
  // ready-without-file jobs resume. Every other listed state gets a new job.
  const std::vector<Case> cases = {
      {"active is left alone", getting, false, false, 3, true, true, getting, false, 0},
      {"active of another size", getting, false, false, 4, true, false, queued, true, 0},
      {"paused resumes", paused, false, false, 3, true, true, connecting, true, 1},
      {"paused queues behind", paused, false, true, 3, true, true, queued, true, 0},
      {"failed resumes", failed, false, false, 3, true, true, connecting, true, 1},
      {"failed of another size", failed, false, false, 4, true, false, connecting, true, 1},
      {"failed of unknown size", failed, false, false, std::nullopt, true, true, connecting, true, 1},
      {"ready with file rechecks", ready, true, false, 3, true, true, checking, true, 1},
      {"ready rechecks beside an active job", ready, true, true, 3, true, true, checking, true, 1},
      {"ready without file resumes", ready, false, false, 3, true, true, connecting, true, 1},
      {"offline resumes", offline, false, false, 3, true, true, connecting, true, 1},
      {"diskFull resumes", disk_full, false, false, 3, true, true, connecting, true, 1},
      {"checkFailed rechecks", check_failed, true, false, 3, true, true, checking, true, 1},
      {"mismatch is not reused", mismatch, true, false, 3, true, false, connecting, true, 1},
      {"cancelled is not reused", cancelled, false, false, 3, true, false, connecting, true, 1},
      {"hashResume is not reused", hash_resume, false, false, 3, true, false, connecting, true, 1},
      {"partialVanished is not reused", partial_vanished, false, false, 3, true, false, connecting,
       true, 1},
      {"unmanaged is not reused", paused, false, false, 3, false, false, connecting, true, 1},
  };
  for (const Case& c : cases) {
    DownloadFixture fx;
    test::create_private_dirs(fx.models);
    Job saved = fx.job("saved", c.saved_state);
    // The saved digest is upper-case while the request's is lower-case, so reuse compares digests
    // without regard to case.
    saved.expected_sha256 = ascii_upper(kAbcSha);
    saved.bytes_total = c.saved_total;
    saved.managed = c.managed;
    std::vector<Job> jobs = {saved};
    // The busy job is inserted first, making it the older one. Its stalled state counts as active.
    if (c.other_active) jobs.insert(jobs.begin(), fx.job("busy", stalled, "busy.gguf"));
    if (c.final_exists) test::write_file(saved.final_path, "abc");
    fx.save(jobs);
    auto manager = fx.open();
    // The pause flag is set beforehand: a reused job that starts must clear it, and one that is
    // left alone keeps it.
    job_control(manager, "saved")->pause = true;

    auto made = resume_or_create_cli_job(manager, request_for());
    EXPECT_EQ(made.job.id == "saved", c.reused) << c.label;
    EXPECT_EQ(made.job.state, c.state) << c.label;
    EXPECT_EQ(made.started, c.started) << c.label;
    EXPECT_EQ(fx.tasks->size(), c.tasks) << c.label;
    if (c.reused) {
      EXPECT_EQ(made.job.final_path, saved.final_path) << c.label;
      EXPECT_EQ(made.job.created_at, saved.created_at) << c.label;
      EXPECT_EQ(job_control(manager, "saved")->pause, !c.started) << c.label;
    } else {
      // A new job made beside a saved one for the same file gets a suffixed name, because the full
      // digest makes name choice strict.
      EXPECT_NE(made.job.final_path, saved.final_path) << c.label << ": strict names avoid it";
    }
    if (c.state == queued) {
      // A queued job's queued_behind is the name of whichever job blocks it, here expected to be
      // "org/model".
      EXPECT_EQ(made.job.queued_behind, "org/model") << c.label;
    }
  }
}

TEST(ResumeOrCreateCliJob, AJobIsTakenUpOnlyWhereItsFilesCanBeUsed) {
  // A job saved under another spelling of the downloads directory is taken up under today's.
  // One saved in another directory, or under names that the transfer's path check refuses,
  // would fail that check on every run, so a new job is made instead.
  struct Case {
    std::string label;
    JobState state;
    std::function<void(const DownloadFixture&, Job&)> place;
    bool reused;
    std::string new_name = "model.gguf";  // of the job made instead
  };
  // in(dir) builds a placement that puts the saved job's final file and its .part twin under dir.
  auto in = [](std::function<fs::path(const DownloadFixture&)> dir) {
    return [dir](const DownloadFixture& fx, Job& job) {
      job.final_path = (dir(fx) / "model.gguf").string();
      job.part_path = job.final_path + ".part";
    };
  };
  const std::vector<Case> cases = {
      {"paused in another directory", JobState::paused,
       in([](const DownloadFixture& fx) { return fx.dir / "old-models"; }), false},
      {"working in another directory", JobState::getting,
       in([](const DownloadFixture& fx) { return fx.dir / "old-models"; }), false},
      {"ready under a relative spelling", JobState::ready,
       in([](const DownloadFixture&) { return fs::path("models"); }), false},
      {"paused under a spelling with a dot", JobState::paused,
       in([](const DownloadFixture& fx) { return fx.models / "."; }), true},
      {"working under a link to the directory", JobState::getting,
       in([](const DownloadFixture& fx) { return fx.dir / "link"; }), true},
      {"ready under a spelling through a link and back", JobState::ready,
       in([](const DownloadFixture& fx) { return fx.dir / "link/../models"; }), true},
      {"a .part that is not the final file's twin", JobState::paused,
       [](const DownloadFixture&, Job& job) { job.part_path = job.final_path + ".partial"; },
       false, "model-2.gguf"},
      {"a final name that is no safe file name", JobState::paused,
       [](const DownloadFixture& fx, Job& job) {
         job.final_path = fx.final_path("CON.gguf");
         job.part_path = job.final_path + ".part";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DownloadFixture fx;
    test::create_private_dirs(fx.models);
    // The link points at the models directory, so paths through it name the same files.
    fs::create_directory_symlink(fx.models, fx.dir / "link");
    Job saved = fx.job("saved", c.state);
    saved.bytes_total = 3;
    c.place(fx, saved);
    fx.save({saved});
    auto manager = fx.open();
    auto made = resume_or_create_cli_job(manager, request_for());
    if (c.reused) {
      EXPECT_EQ(made.job.id, "saved");
      EXPECT_EQ(made.job.final_path, fx.final_path("model.gguf"));
      EXPECT_EQ(made.job.part_path, fx.final_path("model.gguf.part"));
      // The job is read back through a freshly opened manager, which shows the rewritten paths
      // were saved and not only returned.
      auto kept = find_job(fx.open(), "saved");
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->final_path, fx.final_path("model.gguf")) << "today's spelling is saved";
    } else {
      EXPECT_NE(made.job.id, "saved");
      EXPECT_EQ(made.job.final_path, fx.final_path(c.new_name));
      // A job that is not taken up stays in the manager exactly as it was saved.
      EXPECT_EQ(find_job(manager, "saved"), saved) << "left as it was";
    }
  }
}

TEST(ResumeOrCreateCliJob, TheNewestStoppedJobForTheFileDecides) {
  // The search runs from the newest job back and ends at the first one for the file: an older
  // job of the right size behind a newer one of another size is not taken.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {3, "newer"}, {std::nullopt, "newer"}, {4, "a new job"}};
  // The newer saved job has a total of 3, an unknown total or 4; only a mismatched size passes
  // over it, and then a new job is made rather than the older one.
  for (const auto& [newer_total, expected] : cases) {
    DownloadFixture fx;
    Job older = fx.job("older", JobState::paused);
    older.bytes_total = 3;
    Job newer = fx.job("newer", JobState::failed);
    newer.bytes_total = newer_total;
    fx.save({older, newer});
    auto manager = fx.open();
    const std::string id = resume_or_create_cli_job(manager, request_for()).job.id;
    // Any id other than the two saved ones stands for a newly made job.
    EXPECT_EQ(id == "older" || id == "newer" ? id : "a new job", expected) << expected;
  }
}

TEST(ResumeOrCreateCliJob, TextsThatAreNotUtf8AreStoredReplacedAndReusedOnTheNextRun) {
  DownloadFixture fx;
  JobRequest request = request_for();
  // "\xff" and a lone "\xc3" are not valid UTF-8.
  request.program_id = request.name = "org/m\xffodel";
  request.license_label = "MIT \xc3";
  const Job made = resume_or_create_cli_job(fx.open(), request).job;
  // Invalid bytes become U+FFFD in the program id, the name, the license and the id built from
  // them.
  EXPECT_EQ(made.program_id, "org/m\uFFFDodel");
  EXPECT_EQ(made.name, "org/m\uFFFDodel");
  EXPECT_EQ(made.license_label, "MIT \uFFFD");
  EXPECT_TRUE(made.id.starts_with("dl-org/m\uFFFDodel-")) << made.id;
  auto saved = read_jobs_document(test::read_file(fx.downloads_json));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front(), made);

  // The run ends with the job stopped; the next run asks for the same bytes again.
  Job stopped = saved->front();
  stopped.state = JobState::paused;
  fx.save({stopped});
  // The earlier run's task is cleared, so only tasks queued by the second call remain.
  fx.tasks->clear();
  // The request is sent again with the same invalid bytes. It still finds the stored job, whose
  // texts were replaced, and resumes that job.
  auto again = resume_or_create_cli_job(fx.open(), request);
  EXPECT_EQ(again.job.id, made.id);
  EXPECT_EQ(again.job.state, JobState::connecting);
}

TEST(ResumeOrCreateCliJob, RecheckWithBothFilesGoneIsPartialVanished) {
  DownloadFixture fx;
  fx.save({fx.job("gone", JobState::failed)});
  auto manager = fx.open();
  // The saved failed job has neither a final file nor a .part on disk, so the recheck marks it
  // partial_vanished and queues nothing.
  auto job = recheck_job_file(manager, "gone");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::partial_vanished);
  EXPECT_TRUE(fx.tasks->empty());
  // An unknown id yields no job from either recheck_job_file or resume_job.
  EXPECT_EQ(recheck_job_file(manager, "missing"), std::nullopt);
  EXPECT_EQ(resume_job(manager, "missing"), std::nullopt);
}

}  // namespace
}  // namespace ostrand

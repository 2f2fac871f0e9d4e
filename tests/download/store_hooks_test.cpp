// The download manager's use of the shared model store: off as shipped; when a test gives the
// manager a store root, a committed download is published to it, and the same content asked
// for under another artifact or file name is taken from the store instead of the network.
#include <gtest/gtest.h>

#include <filesystem>

#include "blob_store/blob_store.h"
#include "download/create.h"
#include "download/download_fixture.h"
#include "download/finish.h"
#include "support/fake_service.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::kAbcSha;

class StoreHooks : public ::testing::Test {
 protected:
  StoreHooks() { service.watch_ledger(fixture.dir / "egress.jsonl"); }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  // A job whose complete .part file waits for verification.
  Job transferred(const std::string& id, const std::string& name) {
    test::create_private_dirs(fixture.models);
    Job job = fixture.job(id, JobState::getting, name);
    test::write_private_file(job.part_path, "abc");
    return job;
  }

  DownloadFixture fixture;
  fs::path store = fixture.dir / "shared-store" / "v1";
  // The file host of the tests that fetch.
  test::ScopedEnv direct_{test::FakeService::direct_env()};
  test::FakeService service;
};

TEST_F(StoreHooks, StoreIsOffAsShipped) {
  Job job = transferred("dl-org/model-1", "model.gguf");
  fixture.save({job});
  DownloadManager manager = fixture.open();
  EXPECT_FALSE(manager.store_root);
  finish_download(manager, job.id);
  EXPECT_EQ(find_job(manager, job.id)->state, JobState::ready);
  EXPECT_FALSE(fs::exists(fixture.dir / "shared-store"));
}

TEST_F(StoreHooks, CommittedDownloadIsPublished) {
  Job job = transferred("dl-org/model-1", "model.gguf");
  fixture.save({job});
  DownloadManager manager = fixture.open();
  manager.store_root = shared_store_root(fixture.downloads_json, true);
  ASSERT_EQ(manager.store_root, store);

  finish_download(manager, job.id);
  EXPECT_EQ(find_job(manager, job.id)->state, JobState::ready);
  EXPECT_EQ(test::read_file(job.final_path), "abc");

  const fs::path root = fs::canonical(store);
  EXPECT_EQ(test::read_file(*blob_path(root, kAbcSha)), "abc");
  auto manifest = read_model_ref(root, "org/model", "sha256-" + kAbcSha);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->files, (std::vector<ManifestFile>{{"model.gguf", kAbcSha, 3}}));
}

TEST_F(StoreHooks, MismatchIsNotPublished) {
  Job job = transferred("dl-org/model-1", "model.gguf");
  job.expected_sha256 = std::string(64, '0');
  fixture.save({job});
  DownloadManager manager = fixture.open();
  manager.store_root = store;

  finish_download(manager, job.id);
  EXPECT_EQ(find_job(manager, job.id)->state, JobState::mismatch);
  EXPECT_FALSE(fs::exists(store / "blobs"));
}

TEST_F(StoreHooks, SameContentElsewhereIsAdoptedAndARepeatReusesItsJob) {
  const std::string content = "GGUF model content";
  // Same length, other bytes: only a copy from the store can verify under these names.
  const std::string impostor = "GGUF other content";
  service.serve_file("/files/model.gguf", test::StoredFile{.content = content});
  service.serve_file("/files/b.gguf", test::StoredFile{.content = impostor});
  service.serve_file("/files/renamed.gguf", test::StoredFile{.content = impostor});
  auto file_requests = [&] {
    std::vector<std::string> paths;
    for (const auto& r : service.requests()) paths.push_back(r.path);
    return paths;
  };
  auto request = [&](const std::string& artifact, const std::string& file) {
    JobRequest r;
    r.bytes_total = content.size();
    r.program_id = artifact;
    r.name = artifact;
    r.file_name = file;
    r.url = service.http_url("/files/" + file);
    r.expected_sha256 = sha256_hex(content);
    return r;
  };

  test::create_private_dirs(fixture.models);
  DownloadManager manager = fixture.open();
  manager.store_root = shared_store_root(fixture.downloads_json, true);
  const Job first = resume_or_create_cli_job(manager, request("org/a", "model.gguf")).job;
  fixture.run_tasks();
  ASSERT_EQ(find_job(manager, first.id)->state, JobState::ready);

  for (const auto& [artifact, file] : std::vector<std::pair<std::string, std::string>>{
           {"org/b", "b.gguf"}, {"org/a", "renamed.gguf"}}) {
    const Job job = resume_or_create_cli_job(manager, request(artifact, file)).job;
    EXPECT_NE(job.id, first.id);
    fixture.run_tasks();
    auto done = find_job(manager, job.id);
    EXPECT_EQ(done->state, JobState::ready) << file << ": " << done->fail_reason.value_or("");
    EXPECT_EQ(test::read_file(done->final_path), content) << file;
    EXPECT_TRUE(read_model_ref(fs::canonical(*manager.store_root), artifact,
                               "sha256-" + sha256_hex(content)))
        << file;
  }
  EXPECT_EQ(file_requests(), (std::vector<std::string>{"/files/model.gguf", "/files/b.gguf",
                                                       "/files/renamed.gguf"}));

  // The same artifact and file again: its ready job is verified again, nothing is fetched.
  const Job repeat = resume_or_create_cli_job(manager, request("org/a", "model.gguf")).job;
  EXPECT_EQ(repeat.id, first.id);
  fixture.run_tasks();
  EXPECT_EQ(find_job(manager, first.id)->state, JobState::ready);
  EXPECT_EQ(file_requests().size(), 3u);
}

}  // namespace
}  // namespace ostrand

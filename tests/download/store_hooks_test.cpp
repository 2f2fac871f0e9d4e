// The download manager's use of the shared model store: off as shipped; when a test gives the
// manager a store root, a committed download is published to it.
#include <gtest/gtest.h>

#include <filesystem>

#include "blob_store/blob_store.h"
#include "download/download_fixture.h"
#include "download/finish.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::kAbcSha;

class StoreHooks : public ::testing::Test {
 protected:
  // A job whose complete .part file waits for verification.
  Job transferred(const std::string& id, const std::string& name) {
    fs::create_directories(fixture.models);
    Job job = fixture.job(id, JobState::getting, name);
    test::write_private_file(job.part_path, "abc");
    return job;
  }

  DownloadFixture fixture;
  fs::path store = fixture.dir / "shared-store" / "v1";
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

}  // namespace
}  // namespace ostrand

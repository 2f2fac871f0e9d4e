// Claiming, adopting and publishing downloads through the shared store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "blob_store/publish_adopt.h"
#include "support/temp_dir.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kContent = "GGUF\x03 tiny model bytes";

// Regular files below `dir`, relative to it, in sorted order.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> subdirectories(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StoreUse : public ::testing::Test {
 protected:
  fs::path model(const std::string& name, const std::string& content = kContent) {
    test::create_private_dirs(dir / "models");
    const fs::path path = dir / "models" / name;
    test::write_file(path, content);
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // Blobs, manifests and refs: what a publish adds.
  std::vector<std::string> published() {
    std::vector<std::string> all;
    for (const char* part : {"blobs", "manifests", "refs"}) {
      for (auto& file : files_below(root / part)) all.push_back(std::string(part) + "/" + file);
    }
    return all;
  }

  TempDir dir;
  fs::path root = dir / "shared-store" / "v1";
  std::string digest = sha256_hex(kContent);
};

TEST_F(StoreUse, DigestClaimNeedsARootAndADigest) {
  EXPECT_FALSE(lock_store_digest(std::nullopt, digest));
  EXPECT_FALSE(fs::exists(root));

  const std::vector<std::optional<std::string>> refused = {std::nullopt, "sha256:" + digest,
                                                           "xyz"};
  for (const auto& expected : refused) {
    EXPECT_FALSE(lock_store_digest(root, expected)) << expected.value_or("none");
  }
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));  // only the root directories appeared

  auto claim = lock_store_digest(root, " " + ascii_upper(digest));
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->root, fs::canonical(root));
  EXPECT_TRUE(fs::exists(lock_path(claim->root, digest)));
}

TEST_F(StoreUse, PublishesAGgufFile) {
  const fs::path file = model("Model.GGUF");
  // A leading blank stays in the revision; the manifest carries the trimmed digest.
  const std::string expected = " " + ascii_upper(digest);
  publish_to_store(root, "org/model", "Model.GGUF", file, expected);

  const fs::path canonical = fs::canonical(root);
  const fs::path blob = *blob_path(canonical, digest);
  EXPECT_EQ(test::read_file(blob), kContent);
  EXPECT_NE(inode_of(blob), inode_of(file));  // the store holds its own copy
  EXPECT_EQ(test::read_file(file), kContent);

  const std::string revision = "sha256- " + digest;
  auto manifest = read_model_ref(canonical, "org/model", revision);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->revision, revision);
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0], (ManifestFile{"Model.GGUF", digest, kContent.size()}));
  EXPECT_EQ(manifest->runtime_id, "llama.cpp");
  EXPECT_TRUE(files_below(canonical / "partials").empty());  // no temporary file left

  // Publishing again keeps the one blob and manifest and rewrites the ref.
  const auto before = published();
  const fs::path ref = ref_path(canonical, "org/model", revision);
  const auto ref_inode = inode_of(ref);
  publish_to_store(root, "org/model", "Model.GGUF", file, expected);
  EXPECT_EQ(published(), before);
  EXPECT_NE(inode_of(ref), ref_inode);
}

TEST_F(StoreUse, PublishesNothingElse) {
  struct Case {
    std::string what;
    std::string name;
    std::optional<std::string> expected;
    bool link = false;
  };
  const std::vector<Case> cases = {
      {"not a gguf file", "model.bin", digest},
      {"one shard of a split model", "m-00001-of-00002.gguf", digest},
      {"a path that is a link", "model.gguf", digest, true},
      {"no expected digest", "model.gguf", std::nullopt},
      {"an expected digest with a prefix", "model.gguf", "sha256:" + digest},
      {"content that is not the expected", "model.gguf", std::string(64, '0')},
  };
  for (const auto& c : cases) {
    TempDir other;
    const fs::path store = other / "store";
    fs::path file = model(c.name);
    if (c.link) {
      fs::create_symlink(file, dir / "link.gguf");
      file = dir / "link.gguf";
    }
    publish_to_store(store, "org/model", c.name, file, c.expected);
    root = store;
    EXPECT_EQ(published(), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(fs::is_directory(store)) << c.what;  // the root is always created
    fs::remove_all(dir / "models");
    fs::remove(dir / "link.gguf");
  }
}

TEST_F(StoreUse, AdoptsTheStoresBlob) {
  const fs::path target = dir / "models" / "other-name.gguf.part";
  test::create_private_dirs(target.parent_path());

  // Nothing in the store: nothing to adopt, nothing created.
  EXPECT_FALSE(adopt_from_store(root, target, digest));
  EXPECT_FALSE(fs::exists(target));

  publish_to_store(root, "org/model", "model.gguf", model("model.gguf"), digest);
  const fs::path blob = *blob_path(fs::canonical(root), digest);
  ASSERT_TRUE(fs::exists(blob));

  // Target missing: a copy of the blob (its own inode) appears there.
  EXPECT_EQ(adopt_from_store(root, target, ascii_upper(digest)), target);
  EXPECT_EQ(test::read_file(target), kContent);
  EXPECT_NE(inode_of(target), inode_of(blob));
  EXPECT_EQ(files_below(target.parent_path()),
            (std::vector<std::string>{"model.gguf", "other-name.gguf.part"}));

  // Target present with the same content: taken as it is.
  EXPECT_EQ(adopt_from_store(root, target, digest), target);

  // Target present with other content: left alone.
  test::write_file(target, "something else");
  EXPECT_FALSE(adopt_from_store(root, target, digest));
  EXPECT_EQ(test::read_file(target), "something else");

  // Target a link: refused.
  fs::remove(target);
  fs::create_symlink(blob, target);
  EXPECT_FALSE(adopt_from_store(root, target, digest));

  // The blob itself as the target.
  EXPECT_EQ(adopt_from_store(root, blob, digest), blob);

  // A blob whose bytes are no longer its digest's is never handed out.
  fs::remove(target);
  ::chmod(blob.c_str(), 0600);
  test::write_file(blob, "GGUF tampered bytes");
  EXPECT_FALSE(adopt_from_store(root, target, digest));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(files_below(target.parent_path()), std::vector<std::string>{"model.gguf"});
  // No expected digest.
  EXPECT_FALSE(adopt_from_store(root, dir / "models" / "x.part", std::nullopt));
}

TEST_F(StoreUse, TwoPublishersOfOneDigestAtOnce) {
  const fs::path first = model("first.gguf");
  const fs::path second = model("second.gguf");
  std::thread a([&] { publish_to_store(root, "org/a", "first.gguf", first, digest); });
  std::thread b([&] { publish_to_store(root, "org/b", "second.gguf", second, digest); });
  a.join();
  b.join();

  const fs::path canonical = fs::canonical(root);
  const std::string revision = "sha256-" + digest;
  auto manifest_a = read_model_ref(canonical, "org/a", revision);
  auto manifest_b = read_model_ref(canonical, "org/b", revision);
  ASSERT_TRUE(manifest_a);
  ASSERT_TRUE(manifest_b);
  EXPECT_EQ(manifest_a->files[0].relative_path, "first.gguf");
  EXPECT_EQ(manifest_b->files[0].relative_path, "second.gguf");
  EXPECT_EQ(files_below(canonical / "blobs"),
            std::vector<std::string>{"sha256/" + digest.substr(0, 2) + "/" + digest});
  EXPECT_EQ(files_below(canonical / "manifests").size(), 2u);
  EXPECT_EQ(subdirectories(canonical),
            (std::vector<std::string>{"blobs", "locks", "manifests", "partials", "refs"}));
}

}  // namespace
}  // namespace ostrand

// Claiming, adopting and publishing downloads through the shared store.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "blob_store/publish_adopt.h"
#include "support/child_process.h"
#include "support/detached_call.h"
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

// Whether `dir` holds any entry; false when it cannot be read. Entries may come and go
// meanwhile, so nothing about them is asked.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// Names in `dir` that start with `prefix`.
bool has_entry_starting_with(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Enough bytes that copying them into or out of the store takes a while.
std::string large_content() { return "GGUF" + std::string(std::size_t{32} << 20, 'w'); }

// Waits (at most a minute) until `seen` holds or `work` has returned; true when `seen` held.
bool seen_while_working(const test::DetachedCall& work, const std::function<bool()>& seen) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (seen()) return true;
    if (work.wait_for(std::chrono::milliseconds(0))) return seen();
  }
  return false;
}

// What a reader holding the store-transaction lock finds.
struct LockedView {
  bool locked = false;
  bool temporary_file = false;
  bool complete = false;
};

// Takes the store-transaction lock on a thread of its own and looks at the store with
// `look`; none when the lock is not had within a minute.
std::optional<LockedView> view_under_transaction_lock(
    const fs::path& root, std::function<void(LockedView&)> look) {
  auto view = std::make_shared<LockedView>();
  test::DetachedCall reader([view, root, look = std::move(look)] {
    auto lock = take_store_lock(fs::canonical(root), kStoreTransactionLock);
    view->locked = lock.has_value();
    look(*view);
  });
  if (!reader.wait_for(std::chrono::seconds(60))) return std::nullopt;
  return *view;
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

// A reader that takes the store-transaction lock while a publish is copying finds it either
// not begun or whole: the lock is held from before the copy to after the ref.
TEST_F(StoreUse, APublishIsWholeToAnyoneHoldingTheTransactionLock) {
  const std::string content = large_content();
  const std::string d = sha256_hex(content);
  const fs::path file = model("big.gguf", content);
  test::DetachedCall publish(
      [root = root, file, d] { publish_to_store(root, "org/big", "big.gguf", file, d); });
  const fs::path staging = partial_dir(root, d);
  ASSERT_TRUE(seen_while_working(publish, [&] { return has_entries(staging); }))
      << "the publish left no temporary file to be seen";

  auto view = view_under_transaction_lock(root, [root = root, staging, d](LockedView& seen) {
    const fs::path canonical = fs::canonical(root);
    seen.temporary_file = has_entries(staging);
    seen.complete = fs::exists(*blob_path(canonical, d)) &&
                    fs::exists(ref_path(canonical, "org/big", "sha256-" + d));
  });
  ASSERT_TRUE(view) << "the transaction lock was not had within a minute";
  ASSERT_TRUE(publish.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(view->locked);
  EXPECT_FALSE(view->temporary_file) << "the copy was still being made";
  EXPECT_TRUE(view->complete) << "the blob or its ref was still missing";
  EXPECT_TRUE(read_model_ref(fs::canonical(root), "org/big", "sha256-" + d));
}

// The same for the copy of a blob out of the store into a download's .part file.
TEST_F(StoreUse, AnAdoptionIsWholeToAnyoneHoldingTheTransactionLock) {
  const std::string content = large_content();
  const std::string d = sha256_hex(content);
  publish_to_store(root, "org/big", "big.gguf", model("big.gguf", content), d);
  ASSERT_TRUE(read_model_ref(fs::canonical(root), "org/big", "sha256-" + d));
  const fs::path target = dir / "models" / "other.gguf.part";
  test::DetachedCall adopt([root = root, target, d] { adopt_from_store(root, target, d); });
  ASSERT_TRUE(seen_while_working(adopt, [&] {
    return has_entry_starting_with(target.parent_path(), ".other.gguf.part.");
  })) << "the adoption left no temporary file to be seen";

  auto view = view_under_transaction_lock(root, [target, size = content.size()](LockedView& seen) {
    seen.temporary_file = has_entry_starting_with(target.parent_path(), ".other.gguf.part.");
    std::error_code ec;
    seen.complete = fs::file_size(target, ec) == size;
  });
  ASSERT_TRUE(view) << "the transaction lock was not had within a minute";
  ASSERT_TRUE(adopt.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(view->locked);
  EXPECT_FALSE(view->temporary_file) << "the copy was still being made";
  EXPECT_TRUE(view->complete) << "the .part file was not there whole";
}

// A name planted where the publish's next temporary file goes is skipped, never opened: model
// bytes are never written through it to a file outside the store.
TEST_F(StoreUse, APublishNeverWritesThroughANamePlantedAtItsTemporaryFile) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& outside, const fs::path& planted)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside the store",
       [](const fs::path& outside, const fs::path& planted) {
         fs::create_symlink(outside, planted);
       }},
      {"a link to a missing file outside the store",
       [](const fs::path& outside, const fs::path& planted) {
         fs::create_symlink(outside.parent_path() / "missing", planted);
       }},
      {"a second name of a file outside the store",
       [](const fs::path& outside, const fs::path& planted) {
         fs::create_hard_link(outside, planted);
       }},
  };
  const fs::path outside = dir / "outside";
  for (const auto& c : cases) {
    TempDir other;
    const fs::path store = other / "store";
    const fs::path canonical = *open_store_root(store);
    const fs::path staging = partial_dir(canonical, digest) / "blob";
    ASSERT_TRUE(check_store_path(canonical, staging, true)) << c.what;
    // The temporary names count up in the process: ".blob.{pid}-{n}.partial".
    auto probe = create_store_temp(staging);
    ASSERT_TRUE(probe) << c.what;
    const std::string probe_name = probe->path.filename().string();
    const std::string prefix = probe_name.substr(0, probe_name.rfind('-') + 1);
    const std::uint64_t n = std::stoull(probe_name.substr(prefix.size()));
    probe->fd.reset();
    fs::remove(probe->path);

    test::write_private_file(outside, "outside bytes");
    std::vector<fs::path> planted;
    for (std::uint64_t k = n + 1; k <= n + 3; ++k) {
      planted.push_back(staging.parent_path() / (prefix + std::to_string(k) + ".partial"));
      c.plant(outside, planted.back());
    }
    const fs::path file = model("model.gguf");
    publish_to_store(store, "org/model", "model.gguf", file, digest);

    EXPECT_EQ(test::read_file(outside), "outside bytes") << c.what;
    EXPECT_FALSE(fs::exists(dir / "missing")) << c.what;
    EXPECT_EQ(test::read_file(*blob_path(canonical, digest)), kContent) << c.what;
    EXPECT_TRUE(read_model_ref(canonical, "org/model", "sha256-" + digest)) << c.what;
    for (const auto& name : planted) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << c.what << ": " << name;
    }
    fs::remove_all(dir / "models");
    fs::remove(outside);
  }
}

// A writer that dies part-way through its copy (here: at a file size limit, at half the
// model) leaves no half-written file under a name that readers trust; the next writer
// completes the work.
TEST_F(StoreUse, AWriterKilledPartWayLeavesNothingUnderAFinalName) {
  const std::string content = "GGUF" + std::string(std::size_t{1} << 20, 'k');
  const std::string d = sha256_hex(content);
  const fs::path file = model("big.gguf", content);
  const fs::path target = dir / "models" / "other.gguf.part";
  // Dies with SIGXFSZ at the first write past half the model's size.
  auto killed_at_half = [&](const std::function<void()>& write) {
    return test::run_in_child([&] {
      const rlimit no_core{0, 0};
      const rlimit half{content.size() / 2, content.size() / 2};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, SIG_DFL);
      ::setrlimit(RLIMIT_FSIZE, &half);
      write();
      return std::string("the writer finished");
    });
  };
  const std::string killed = "child failed: signal " + std::to_string(SIGXFSZ);

  ASSERT_EQ(killed_at_half([&] { publish_to_store(root, "org/big", "big.gguf", file, d); }),
            killed);
  const fs::path canonical = fs::canonical(root);
  EXPECT_FALSE(fs::exists(*blob_path(canonical, d))) << "a half-written blob";
  EXPECT_EQ(files_below(canonical / "manifests"), std::vector<std::string>{});
  EXPECT_EQ(files_below(canonical / "refs"), std::vector<std::string>{});
  publish_to_store(root, "org/big", "big.gguf", file, d);
  EXPECT_TRUE(test::read_file(*blob_path(canonical, d)) == content);
  EXPECT_TRUE(read_model_ref(canonical, "org/big", "sha256-" + d));

  ASSERT_EQ(killed_at_half([&] { adopt_from_store(root, target, d); }), killed);
  EXPECT_FALSE(fs::exists(target)) << "a half-written .part file";
  EXPECT_EQ(adopt_from_store(root, target, d), target);
  EXPECT_TRUE(test::read_file(target) == content);
}

}  // namespace
}  // namespace ostrand

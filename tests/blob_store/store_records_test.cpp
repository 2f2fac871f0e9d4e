// The store's building blocks: digests, shard names, manifest validation, the records on disk,
// the path rules and the locks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "blob_store/blob_store.h"
#include "support/temp_dir.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sixty-four lower-case hex characters, the shape normalize_store_digest keeps as it is. No blob
// is ever stored under this name here, so a manifest that names it has no blob behind it.
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, setuid,
// setgid and sticky bits. A path that cannot be read gives 0, which never equals the 0700 or 0600
// expected in ManifestAndRefRoundTrip.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for the life of a test.
class ScopedUmask {
 public:
  // umask returns the mask it replaces; that value is kept so the destructor can put it back. The
  // mask is process-wide, so every thread sees it meanwhile.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Places `content` as a blob the way a publish does (verified copy, hard link).
std::string put_blob(const fs::path& root, const std::string& content) {
  // The blob is named by the hash of its own bytes, as the store requires.
  const std::string digest = sha256_hex(content);
  const fs::path blob = *blob_path(root, digest);
  // The path is checked before anything is written beside the blob.
  EXPECT_TRUE(check_store_path(root, blob, true));
  auto temp = write_store_temp(blob, content);
  EXPECT_TRUE(temp);
  // link() publishes the fully written temporary file under its final name in one step, so the
  // blob never appears half written. It fails with EEXIST if the blob is already there, so each
  // test puts a given content only once.
  EXPECT_EQ(::link(temp->c_str(), blob.c_str()), 0);
  ::unlink(temp->c_str());
  return digest;
}

// Every file gets kDigest and size 10. Validation accepts several files sharing one digest, as the
// shard-set cases show. The default runtime is "llama.cpp", which has no extra file rules.
ModelManifest manifest_of(std::vector<std::string> paths,
                          std::optional<std::string> runtime = "llama.cpp") {
  ModelManifest manifest;
  manifest.artifact_id = "org/model";
  manifest.revision = "sha256-" + kDigest;
  for (auto& path : paths) manifest.files.push_back({std::move(path), kDigest, 10});
  manifest.runtime_id = std::move(runtime);
  return manifest;
}

TEST(StoreDigest, Normalises) {
  const std::string upper(64, 'A');
  // Surrounding spaces, tabs and newlines are trimmed, and upper-case hex becomes lower-case. A
  // "sha256:" prefix, 63 or 65 characters, or a non-hex 'g' each give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" \t" + upper + " \n", std::string(64, 'a')},
      {kDigest, kDigest},
      {"sha256:" + kDigest, std::nullopt},
      {kDigest.substr(1), std::nullopt},
      {kDigest + "0", std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_store_digest(text), expected) << text;
  }
}

TEST(StoreShardName, Parses) {
  // The stem is everything before "-NNNNN-of-NNNNN", so "a-b" and "dir/m" keep their own dashes
  // and slashes. The suffix is whatever follows the dot after the total: "gguf.part" or even
  // empty. The index "+0001" reads as 1.
  const std::vector<std::pair<std::string, std::optional<ShardName>>> cases = {
      {"a-b-00001-of-00002.gguf", ShardName{"a-b", 1, 2, "gguf"}},
      {"model-00002-of-00003.gguf", ShardName{"model", 2, 3, "gguf"}},
      {"dir/m-+0001-of-00002.gguf.part", ShardName{"dir/m", 1, 2, "gguf.part"}},
      {"m-00001-of-00002.", ShardName{"m", 1, 2, ""}},
      {"model-1-of-2.gguf", std::nullopt},         // not 5 digits
      {"x-00001-of-00002", std::nullopt},          // no "." after the total
      {"00001-of-00002.gguf", std::nullopt},       // no "-" before the index
      {"m-0000a-of-00002.gguf", std::nullopt},     // not a number
      {"m--0001-of-00002.gguf", std::nullopt},     // a sign other than "+"
      {"model.gguf", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(parse_shard_name(name), expected) << name;
  }
}

TEST(StoreManifest, Validation) {
  // Starts from a valid one-file manifest and changes a single field, so each failing case breaks
  // exactly one rule.
  auto with = [](auto change) {
    ModelManifest m = manifest_of({"model.gguf"});
    change(m);
    return m;
  };
  // Shard sets are grouped by stem and suffix: "m…gguf" and "m…bin" are each a complete set of
  // one. An mlx or mlx-lm runtime needs config.json, tokenizer.model or tokenizer.json, and a
  // .safetensors file. Paths must be relative, with plain pieces and no control characters.
  // Digests must already be normalised.
  const std::vector<std::tuple<std::string, ModelManifest, bool>> cases = {
      {"one file", manifest_of({"model.gguf"}), true},
      {"file in a directory", manifest_of({"dir/model.gguf"}), true},
      {"complete shard set", manifest_of({"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}), true},
      {"incomplete shard set", manifest_of({"m-00001-of-00002.gguf"}), false},
      {"duplicate path", manifest_of({"m-00001-of-00002.gguf", "m-00001-of-00002.gguf"}), false},
      {"shard totals differ", manifest_of({"m-00001-of-00002.gguf", "m-00002-of-00003.gguf"}),
       false},
      {"shard index 0", manifest_of({"m-00000-of-00001.gguf"}), false},
      {"two sets by suffix", manifest_of({"m-00001-of-00001.gguf", "m-00001-of-00001.bin"}), true},
      {"mlx complete",
       manifest_of({"config.json", "tokenizer.model", "model.safetensors"}, "mlx"), true},
      {"mlx-lm with tokenizer.json",
       manifest_of({"config.json", "tokenizer.json", "model.safetensors"}, "mlx-lm"), true},
      {"mlx without config.json", manifest_of({"tokenizer.model", "model.safetensors"}, "mlx"),
       false},
      {"mlx without tokenizer", manifest_of({"config.json", "model.safetensors"}, "mlx"), false},
      {"mlx without safetensors", manifest_of({"config.json", "tokenizer.model"}, "mlx"), false},
      {"llama.cpp needs no mlx files", manifest_of({"tokenizer.model", "model.safetensors"}),
       true},
      {"no runtime", manifest_of({"model.gguf"}, std::nullopt), true},
      {"leading slash", manifest_of({"/model.gguf"}), false},
      {"doubled slash", manifest_of({"dir//model.gguf"}), false},
      {"trailing slash", manifest_of({"dir/"}), false},
      {"dot piece", manifest_of({"./model.gguf"}), false},
      {"dot-dot piece", manifest_of({"dir/../model.gguf"}), false},
      {"backslash", manifest_of({"a\\b"}), false},
      {"colon", manifest_of({"c:model"}), false},
      {"control character", manifest_of({"a\tb"}), false},
      {"C1 control character", manifest_of({"a\xC2\x85" "b"}), false},
      {"empty path", manifest_of({""}), false},
      {"no files", manifest_of({}), false},
      {"upper-case digest", with([](auto& m) { m.files[0].sha256 = std::string(64, 'A'); }), false},
      {"digest with blanks", with([](auto& m) { m.files[0].sha256 = " " + kDigest; }), false},
      {"size 0", with([](auto& m) { m.files[0].size_bytes = 0; }), false},
      {"blank artifact id", with([](auto& m) { m.artifact_id = " \t"; }), false},
      {"blank revision", with([](auto& m) { m.revision = ""; }), false},
      {"other schema", with([](auto& m) { m.schema_version = "ostrand.model-manifest.v2"; }),
       false},
  };
  for (const auto& [name, manifest, valid] : cases) {
    EXPECT_EQ(validate_manifest(manifest), valid) << name;
  }
}

TEST(StoreManifest, ReadsObjectAndArrayForms) {
  // The object form ignores unknown keys such as "extra" and "unknown". The array form is
  // positional: schema, artifact, revision, files as [path, digest, size], runtime.
  const std::string object =
      R"({"schemaVersion":"ostrand.model-manifest.v1","artifactId":"a","revision":"r",)"
      R"("files":[{"relativePath":"m.gguf","sha256":")" + kDigest + R"(","sizeBytes":3,)"
      R"("extra":1}],"runtimeId":null,"unknown":true})";
  const std::string array = R"(["ostrand.model-manifest.v1","a","r",[["m.gguf",")" + kDigest +
                            R"(",3]],null])";
  // runtime_id is left unset, matching the JSON null in both forms.
  ModelManifest expected;
  expected.artifact_id = "a";
  expected.revision = "r";
  expected.files = {{"m.gguf", kDigest, 3}};
  EXPECT_EQ(read_model_manifest_json(object), expected);
  EXPECT_EQ(read_model_manifest_json(array), expected);
  EXPECT_FALSE(read_model_manifest_json(R"({"schemaVersion":"x","artifactId":"a","revision":"r"})"));
  EXPECT_FALSE(read_model_manifest_json(
      R"({"schemaVersion":"x","schemaVersion":"x","artifactId":"a","revision":"r","files":[]})"));
}

class Store : public ::testing::Test {
 protected:
  // Each test gets a fresh root under its own TempDir; the dereference relies on open_store_root
  // succeeding there.
  void SetUp() override { root = *open_store_root(dir / "shared-store" / "v1"); }

  TempDir dir;
  fs::path root;
};

TEST_F(Store, ManifestAndRefRoundTrip) {
  // A 002 umask would let created files be group-readable. The mode check at the end shows the
  // store sets private modes itself rather than relying on the umask.
  ScopedUmask umask(002);
  const std::string content = "GGUF model bytes";
  ModelManifest manifest;
  manifest.artifact_id = "org/model";
  manifest.revision = "sha256-abc";
  manifest.files = {{"model.gguf", put_blob(root, content), content.size()}};
  manifest.runtime_id = "llama.cpp";

  auto written = write_manifest(root, manifest);
  ASSERT_TRUE(written) << written.error().text;
  // A manifest is named by the sha256 of its exact bytes, so identical content always lands at the
  // same path.
  EXPECT_EQ(written->digest, sha256_hex(test::read_file(written->path)));
  EXPECT_EQ(written->path, manifest_path(root, written->digest));
  // Other programs name the same manifest only from the same bytes: compact, keys in order.
  EXPECT_EQ(test::read_file(written->path),
            R"({"schemaVersion":"ostrand.model-manifest.v1","artifactId":"org/model",)"
            R"("revision":"sha256-abc","files":[{"relativePath":"model.gguf","sha256":")" +
                manifest.files[0].sha256 + R"(","sizeBytes":16}],"runtimeId":"llama.cpp"})");
  EXPECT_EQ(read_manifest(root, written->digest), manifest);
  // Writing it again finds it and keeps it.
  EXPECT_EQ(write_manifest(root, manifest)->digest, written->digest);

  // A ref is addressed by artifact id and revision and points to a manifest digest. read_model_ref
  // follows it and returns the manifest itself.
  auto ref = write_model_ref(root, "org/model", "sha256-abc", written->digest);
  ASSERT_TRUE(ref) << ref.error().text;
  EXPECT_EQ(*ref, ref_path(root, "org/model", "sha256-abc"));
  EXPECT_EQ(read_model_ref(root, "org/model", "sha256-abc"), manifest);
  // updatedAt changes from run to run, so the expected text splices in the parsed value rather
  // than a fixed one.
  auto stored = read_model_ref_json(test::read_file(*ref));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->manifest_digest, written->digest);
  EXPECT_EQ(test::read_file(*ref),
            R"({"schemaVersion":"ostrand.model-ref.v1","artifactId":"org/model",)"
            R"("revision":"sha256-abc","manifestDigest":")" + written->digest +
                R"(","updatedAt":")" + stored->updated_at + R"("})");
  // A ref is only good for what it was written for.
  EXPECT_FALSE(write_model_ref(root, "org/other", "sha256-abc", written->digest));

  // Private under a permissive umask: nothing else can read or change the store.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // The walk covers "shared-store" and "v1" too, so open_store_root's own directories must also
    // be 0700.
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
}

TEST_F(Store, ReadManifestRefusesWhatIsNotTheCompactRecord) {
  const std::string content = "bytes";
  ModelManifest manifest = manifest_of({"model.gguf"});
  manifest.files[0] = {"model.gguf", put_blob(root, content), content.size()};
  auto written = write_manifest(root, manifest);
  ASSERT_TRUE(written);

  // The same JSON with white space, placed under its own digest.
  std::string spaced = test::read_file(written->path);
  // A blank after "{" leaves the JSON meaning unchanged but alters the bytes. Filing it under the
  // hash of those bytes means the name check passes and only the compact-form check can refuse it.
  spaced.insert(1, " ");
  const fs::path respaced = manifest_path(root, sha256_hex(spaced));
  test::write_file(respaced, spaced);
  ::chmod(respaced.c_str(), 0600);
  EXPECT_EQ(read_manifest(root, sha256_hex(spaced)).error().kind, StoreErrorKind::inconsistent);

  // A manifest whose blob is gone.
  ModelManifest orphan = manifest_of({"model.gguf"});
  // orphan names kDigest, which has no blob, so even writing the manifest is refused.
  EXPECT_EQ(write_manifest(root, orphan).error().kind, StoreErrorKind::inconsistent);

  // A blob whose content is not its name.
  const fs::path blob = *blob_path(root, manifest.files[0].sha256);
  ::chmod(blob.c_str(), 0600);
  // read_manifest re-hashes each named blob, so changed bytes surface as digest_mismatch rather
  // than as a good manifest.
  test::write_file(blob, "other");
  EXPECT_EQ(read_manifest(root, written->digest).error().kind, StoreErrorKind::digest_mismatch);
}

TEST_F(Store, RefusesLinksForeignAndSharedDirectoriesAndOddFiles) {
  // A store root that is a link.
  test::create_private_dirs(dir / "real");
  // The root itself may not be a symlink, even one pointing to a private directory.
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto linked = open_store_root(dir / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, kStoreRootSymlink);

  // A store root that others can write.
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0775);
  EXPECT_EQ(open_store_root(dir / "shared").error().text,
            "directory must be owned by you and not writable by other users");
  // A store root below a directory that others can write: refused before anything is made.
  EXPECT_EQ(open_store_root(dir / "shared" / "store" / "v1").error().text,
            "directory has an unsafe parent");
  // The unsafe parent is detected before "store" or "v1" is created.
  EXPECT_FALSE(fs::exists(dir / "shared" / "store"));

  // A link, a shared directory and a foreign directory below the root.
  test::create_private_dirs(root / "blobs");
  // Every directory between the root and a blob is checked, not just the final file. Here a link
  // stands in for "sha256".
  fs::create_directory_symlink(dir / "real", root / "blobs" / "sha256");
  EXPECT_EQ(verify_blob(root, kDigest, std::nullopt).error().kind, StoreErrorKind::unsafe_path);
  fs::remove(root / "blobs" / "sha256");
  // "aa" is kDigest's two-character shard directory, from the blobs/sha256/<first two>/<digest>
  // layout.
  test::create_private_dirs(root / "blobs" / "sha256" / "aa");
  ::chmod((root / "blobs" / "sha256").c_str(), 0777);
  EXPECT_EQ(verify_blob(root, kDigest, std::nullopt).error().kind, StoreErrorKind::unsafe_path);
  ::chmod((root / "blobs" / "sha256").c_str(), 0700);
  ::chown((root / "blobs" / "sha256" / "aa").c_str(), 4243, 4243);
  EXPECT_EQ(verify_blob(root, kDigest, std::nullopt).error().kind, StoreErrorKind::unsafe_path);

  // Paths outside the root, or through anything but plain names.
  EXPECT_EQ(check_store_path(root, dir / "elsewhere", true).error().kind,
            StoreErrorKind::unsafe_path);
  // Lexically this resolves beside the root, and any ".." piece is refused regardless.
  EXPECT_EQ(check_store_path(root, root / "refs" / ".." / ".." / "x", true).error().kind,
            StoreErrorKind::unsafe_path);

  // A FIFO where a manifest belongs is refused at once instead of blocking the reader.
  test::create_private_dirs(root / "manifests");
  // A plain blocking open of a FIFO would wait for a writer. The expected error shows the file
  // type is refused instead.
  ASSERT_EQ(::mkfifo(manifest_path(root, kDigest).c_str(), 0600), 0);
  auto fifo = read_manifest(root, kDigest);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text, "expected a regular file");

  // A blob that others can write.
  const std::string digest = put_blob(root, "content");
  ::chmod(blob_path(root, digest)->c_str(), 0664);
  // A group-writable 0664 blob is refused even though its bytes still match its name.
  EXPECT_EQ(verify_blob(root, digest, std::nullopt).error().text,
            "file must be owned by you, unshared and not writable by other users");
}

TEST_F(Store, OversizedRecordIsRefused) {
  test::create_private_dirs(root / "manifests");
  // One byte over the limit and filed under its true digest, so only the size check can refuse it.
  const std::string big(kStoreRecordReadLimit + 1, ' ');
  const std::string digest = sha256_hex(big);
  test::write_file(manifest_path(root, digest), big);
  ::chmod(manifest_path(root, digest).c_str(), 0600);
  auto read = read_manifest(root, digest);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "record too large");
}

TEST_F(Store, CopyIntoTempChecksTheDigest) {
  test::write_file(dir / "source", "abc");
  ::chmod((dir / "source").c_str(), 0600);
  const fs::path target = root / "partials" / "x" / "blob";
  // An upper-case expected digest is normalised before the comparison.
  auto good = copy_into_store_temp(dir / "source", target, ascii_upper(sha256_hex("abc")));
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(test::read_file(*good), "abc");
  // The temporary name is "." + the target's file name + "." + pid + "-" + a counter + ".partial",
  // placed beside the target.
  EXPECT_EQ(good->filename().string().find(".blob." + std::to_string(::getpid()) + "-"), 0u);
  EXPECT_TRUE(good->filename().string().ends_with(".partial"));
  fs::remove(*good);

  auto bad = copy_into_store_temp(dir / "source", target, kDigest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::digest_mismatch);
  // The directory still exists, since copy_into_store_temp created "partials/x", but the failed
  // copy removed its file.
  EXPECT_TRUE(fs::is_empty(target.parent_path()));  // the temporary file is gone
}

TEST_F(Store, TransactionLockExcludesASecondOpenInTheSameProcess) {
  auto first = take_store_lock(root, kStoreTransactionLock);
  ASSERT_TRUE(first);
  // Another open file description of the same lock file cannot take it meanwhile.
  UniqueFd probe(::open(lock_path(root, kStoreTransactionLock).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(probe);
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = take_store_lock(root, kStoreTransactionLock);
    second_held = second.has_value();
  });
  // Checked right after the thread starts; whether or not it has run yet, it cannot hold the lock
  // while first does.
  EXPECT_FALSE(second_held);
  first->reset();
  other.join();  // returns only once the waiting taker got the lock
  // second_held is set only after take_store_lock returns, which happens once first releases.
  EXPECT_TRUE(second_held);
}

}  // namespace
}  // namespace ostrand

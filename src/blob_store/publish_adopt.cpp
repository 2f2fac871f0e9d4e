/*
 * Does the store side of a download: claims a digest, adopts a stored blob into a target path, and
 * publishes a finished file as a blob with a manifest and a ref. Adoption and publication both
 * open the store root and take kStoreTransactionLock before touching blobs, and they check blobs
 * with verify_blob around every change. New names are staged as temporaries and put in place with
 * link(), so an existing name is never overwritten. TempName drops the temporary name on every
 * return path. Each failure ends in nullopt or a plain return.
 */
#include "blob_store/publish_adopt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace fs = std::filesystem;

namespace {

// Removes a temporary file's name when it goes out of scope.
class TempName {
 public:
  explicit TempName(fs::path path) : path_(std::move(path)) {}
  // The name is unlinked even after a successful link(); the other name keeps the bytes. The
  // result of unlink is ignored, so a name that is already gone is not an error.
  ~TempName() { ::unlink(path_.c_str()); }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Same length, ASCII letters compared without regard to case.
bool same_digest_text(std::string_view a, std::string_view b) {
  // Equal length is required before comparing lowercased text: "AB12" matches "ab12", but "ab1"
  // does not.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  // With a null buffer, realpath allocates its result with malloc, which is why it is copied into
  // a path and then released with std::free. Links, "." and ".." are resolved, and any failure,
  // such as a missing file, gives nullopt.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

// True when every non-empty component of outer appears in order at the start of inner. For
// example, inner /s/a/f lies within outer /s/a but not within /s/b.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (const auto& part : outer) {
    // Empty components, for example from a trailing separator, are skipped so they do not fail the
    // match.
    if (part.empty()) continue;
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

// The file at `file` is a regular one inside its own directory, not reached through a link.
bool plain_file_in_its_directory(const fs::path& file) {
  // A bare name has no parent to compare against, so it is refused.
  if (!file.has_parent_path()) return false;
  auto canonical_file = canonical_path(file);
  auto canonical_parent = canonical_path(file.parent_path());
  // A resolved file outside its resolved parent means that its name leads somewhere else through a
  // link.
  if (!canonical_file || !canonical_parent || !within(*canonical_file, *canonical_parent)) {
    return false;
  }
  struct stat st{};
  // lstat looks at the name itself, so a link that resolves inside the same directory passes the
  // within test but is still refused here.
  return ::lstat(file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

bool is_gguf_name(std::string_view name) {
  return name.size() > 4 && ascii_lower(name).ends_with(".gguf");
}

}  // namespace

// Every early return gives no claim: no root, a root that does not open, no digest, a digest that
// does not normalise, or a lock that cannot be taken. The lock is keyed by the normalised digest.
std::optional<StoreLock> lock_store_digest(const std::optional<fs::path>& root,
                                           const std::optional<std::string>& expected) {
  if (!root) return std::nullopt;
  auto canonical = open_store_root(*root);
  if (!canonical || !expected) return std::nullopt;
  auto digest = normalize_store_digest(*expected);
  if (!digest) return std::nullopt;
  auto fd = take_store_lock(*canonical, *digest);
  if (!fd) return std::nullopt;
  return StoreLock{std::move(*canonical), std::move(*fd)};
}

std::optional<fs::path> adopt_from_store(const fs::path& root, const fs::path& target,
                                         const std::optional<std::string>& expected) {
  auto canonical = open_store_root(root);
  if (!canonical || !expected) return std::nullopt;
  // The transaction lock lives until return and covers verification, copying and linking.
  auto transaction = take_store_lock(*canonical, kStoreTransactionLock);
  if (!transaction) return std::nullopt;

  auto blob = verify_blob(*canonical, *expected, std::nullopt);
  if (!blob) return std::nullopt;
  if (target == *blob) return *blob;

  struct stat st{};
  // A link at the target is refused before stat, which would follow it.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
  // Any stat failure is treated as an absent target, and the blob is copied into place.
  if (::stat(target.c_str(), &st) != 0) {
    auto copied = copy_into_store_temp(*blob, target, *expected);
    if (!copied) return std::nullopt;
    TempName temp(*copied);
    // A link, unlike a rename, never replaces a target that appeared meanwhile.
    if (::link(temp.path().c_str(), target.c_str()) != 0) return std::nullopt;
    if (!sync_parent_dir(target)) return std::nullopt;
    return target;
  }

  // An existing target is accepted only if its whole content hashes to expected.
  auto fd = open_private_file(target, false, false);
  if (!fd) return std::nullopt;
  auto stamp = file_stamp(fd->get());
  if (!stamp) return std::nullopt;
  auto hashed = hash_model_file(fd->get(), *stamp);
  // The hash is compared without regard to case, so an upper-case expected digest still matches.
  if (!hashed || !same_digest_text(hashed->sha256, *expected)) return std::nullopt;
  return target;
}

void publish_to_store(const fs::path& root, std::string_view artifact_id,
                      std::string_view file_name, const fs::path& file,
                      const std::optional<std::string>& expected) {
  auto canonical = open_store_root(root);
  if (!canonical || !expected) return;
  // The revision uses the lowercased digest, so "AB…" gives "sha256-ab…".
  const std::string revision = "sha256-" + ascii_lower(*expected);
  struct stat st{};
  // This stat follows links and supplies the size for the manifest; links are refused by the
  // checks that follow.
  if (::stat(file.c_str(), &st) != 0) return;

  auto digest = normalize_store_digest(*expected);
  if (!digest) return;
  ModelManifest manifest;
  manifest.artifact_id = std::string(artifact_id);
  manifest.revision = revision;
  manifest.files = {{std::string(file_name), *digest, static_cast<std::uint64_t>(st.st_size)}};
  manifest.runtime_id = "llama.cpp";
  // One shard of a split model is an incomplete set and so is never published.
  if (!is_gguf_name(file_name) || !validate_manifest(manifest)) return;
  // The file is checked before the lock is taken and again with lstat under the lock.
  if (!plain_file_in_its_directory(file)) return;

  auto transaction = take_store_lock(*canonical, kStoreTransactionLock);
  if (!transaction) return;
  auto blob = blob_path(*canonical, *digest);
  if (!blob || !check_store_path(*canonical, *blob, true)) return;

  // An existing blob must verify. The file is not copied again.
  if (::stat(blob->c_str(), &st) == 0) {
    if (!verify_blob(*canonical, *digest, std::nullopt)) return;
  } else {
    // Checking again under the lock refuses a file that was replaced by a link after the earlier
    // check.
    if (::lstat(file.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // Staging goes into the digest's partial directory inside the store.
    const fs::path staging = partial_dir(*canonical, *digest) / "blob";
    if (!check_store_path(*canonical, staging, true)) return;
    auto copied = copy_into_store_temp(file, staging, *digest);
    if (!copied) return;
    TempName temp(*copied);
    if (::link(temp.path().c_str(), blob->c_str()) == 0) {
      // A newly linked blob is synced and verified before any manifest refers to it.
      if (!sync_parent_dir(*blob) || !verify_blob(*canonical, *digest, std::nullopt)) return;
    } else if (errno == EEXIST) {
      // Another writer placed the blob first; it must hold the same bytes.
      if (!verify_blob(*canonical, *digest, std::nullopt)) return;
    } else {
      return;
    }
  }

  // write_manifest verifies every listed blob again before it writes.
  auto written = write_manifest(*canonical, manifest);
  if (!written) return;
  // The result is ignored; on failure the blob and manifest stay without a ref.
  write_model_ref(*canonical, artifact_id, revision, written->digest);
}

}  // namespace ostrand

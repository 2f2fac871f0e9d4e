// The shared immutable model store: model files kept once, by content, in a directory that
// other programs of the same user may use as well.
//
// Layout under the canonical store root (d = 64 lower-case hex digits):
//   blobs/sha256/<d[0..2]>/<d>          the bytes whose SHA-256 is d
//   manifests/<m>.json                  a ModelManifest; m is the SHA-256 of the file's bytes
//   refs/<sha256(artifact)>/<sha256(revision)>.json   a ModelRef naming a manifest
//   partials/<sha256(d)>/               staging directory for a blob being published
//   locks/<sha256(name)>.lock           empty files taken with an exclusive flock
//
// Blobs and manifests appear by hard link of a complete, flushed temporary file and are never
// rewritten; refs are replaced by rename. Every read verifies what it reads against its digest.
// The store is private to its user: directories are created 0700 and files 0600, a store
// directory of another user or writable by others is refused, and every store file is opened
// through open_private_file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "private_files.h"

namespace ostrand {

inline constexpr std::string_view kManifestSchema = "ostrand.model-manifest.v1";
inline constexpr std::string_view kModelRefSchema = "ostrand.model-ref.v1";
inline constexpr std::string_view kStoreRootSymlink = "store root is a symlink";
inline constexpr std::string_view kStoreTransactionLock = "store-transaction";
// Manifests and refs are small; a bigger file (or something that never ends) is refused.
inline constexpr std::size_t kStoreRecordReadLimit = 1 << 20;
// Piece size of the streamed copies into the store and out of it.
inline constexpr std::size_t kStoreCopyPieceSize = 64 * 1024;

enum class StoreErrorKind {
  io,               // a system error, or "store root is a symlink", "no parent", "no file name"
  invalid_digest,   // a digest text that does not normalise
  digest_mismatch,  // content whose digest is not the expected one
  unsafe_path,      // outside the root, not a plain name, through a link or a non-directory,
                    // or through a directory of another user or writable by others
  inconsistent,     // a record that contradicts what was asked for or what is on disk
};

// Store errors never leave the publish and adopt operations; `text` is for tests and debugging.
struct StoreError {
  StoreErrorKind kind = StoreErrorKind::io;
  std::string text;
  int code = 0;  // errno for system errors, else 0
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

struct ManifestFile {
  std::string relative_path;  // "/" separated path inside the model
  std::string sha256;         // 64 lower-case hex digits
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct ModelManifest {
  std::string schema_version{kManifestSchema};
  std::string artifact_id;
  std::string revision;
  std::vector<ManifestFile> files;
  std::optional<std::string> runtime_id;  // written as null when absent

  friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
};

struct ModelRef {
  std::string schema_version{kModelRefSchema};
  std::string artifact_id;
  std::string revision;
  std::string manifest_digest;
  std::string updated_at;  // decimal whole Unix seconds of the write

  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

// A held lock: releasing it is closing the descriptor (dropping the StoreLock).
struct StoreLock {
  std::filesystem::path root;  // canonical store root
  UniqueFd fd;
};

// Compact JSON of the records, keys in declaration order.
nlohmann::ordered_json model_manifest_json(const ModelManifest& manifest);
nlohmann::ordered_json model_ref_json(const ModelRef& ref);
// Object (unknown keys ignored, missing keys fail) or array of the values in field order.
std::expected<ModelManifest, std::string> read_model_manifest_json(std::string_view text);
std::expected<ModelRef, std::string> read_model_ref_json(std::string_view text);

// Refuses a link ("store root is a symlink"), creates the root with its missing parents
// (0700) unless an existing ancestor is unsafe, refuses a directory of another user or
// writable by others (the rules of check_data_dir), and returns the canonical path.
StoreResult<std::filesystem::path> open_store_root(const std::filesystem::path& root);

// Trims Unicode white space, lower-cases ASCII and accepts exactly 64 hex digits. Unlike
// normalize_expected_sha256 it strips no "sha256:" prefix.
std::optional<std::string> normalize_store_digest(std::string_view text);

StoreResult<std::filesystem::path> blob_path(const std::filesystem::path& root,
                                             std::string_view digest);
std::filesystem::path manifest_path(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path ref_path(const std::filesystem::path& root, std::string_view artifact_id,
                               std::string_view revision);
std::filesystem::path partial_dir(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path lock_path(const std::filesystem::path& root, std::string_view name);

// `path` must lie under `root` and reach it through plain names only, without links, through
// directories owned by the user and not writable by others. With `create`, missing directories
// before the last component are created (0700) and their parents flushed. A missing component
// is accepted (a read then fails at the open).
StoreResult<void> check_store_path(const std::filesystem::path& root,
                                   const std::filesystem::path& path, bool create);

// Opens (creating 0600) the lock file of `name` and waits for an exclusive flock on it.
StoreResult<UniqueFd> take_store_lock(const std::filesystem::path& root, std::string_view name);

struct StoreTemp {
  std::filesystem::path path;
  UniqueFd fd;
};
// A new file ".{name}.{pid}-{n}.partial" beside `target`, created exclusively with mode 0600.
StoreResult<StoreTemp> create_store_temp(const std::filesystem::path& target);
// A temporary file beside `target` holding `bytes`, flushed and closed.
StoreResult<std::filesystem::path> write_store_temp(const std::filesystem::path& target,
                                                    std::string_view bytes);
StoreResult<void> sync_parent_dir(const std::filesystem::path& path);
// A temporary file beside `target` holding a copy of `source` whose SHA-256 is `digest`
// (compared without regard to case), flushed and closed. `source` is opened through
// open_private_file.
StoreResult<std::filesystem::path> copy_into_store_temp(const std::filesystem::path& source,
                                                        const std::filesystem::path& target,
                                                        std::string_view digest);

// Hashes the blob of `digest` in full; with `expected_size`, its length must be that size.
StoreResult<std::filesystem::path> verify_blob(const std::filesystem::path& root,
                                               std::string_view digest,
                                               std::optional<std::uint64_t> expected_size);

struct ShardName {
  std::string stem;
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::string suffix;

  friend bool operator==(const ShardName&, const ShardName&) = default;
};
// "model-00002-of-00003.gguf" -> {"model", 2, 3, "gguf"}; none when not a shard name.
std::optional<ShardName> parse_shard_name(std::string_view name);

bool validate_manifest(const ModelManifest& manifest);
StoreResult<void> check_manifest_blobs(const std::filesystem::path& root,
                                       const ModelManifest& manifest);
// SHA-256 of the manifest's compact JSON.
StoreResult<std::string> manifest_digest(const ModelManifest& manifest);

StoreResult<ModelManifest> read_manifest(const std::filesystem::path& root,
                                         std::string_view digest);
struct WrittenManifest {
  std::string digest;
  std::filesystem::path path;
};
StoreResult<WrittenManifest> write_manifest(const std::filesystem::path& root,
                                            const ModelManifest& manifest);

// The manifest that the ref of (artifact id, revision) names, fully verified.
StoreResult<ModelManifest> read_model_ref(const std::filesystem::path& root,
                                          std::string_view artifact_id,
                                          std::string_view revision);
StoreResult<std::filesystem::path> write_model_ref(const std::filesystem::path& root,
                                                   std::string_view artifact_id,
                                                   std::string_view revision,
                                                   std::string_view manifest_digest);

}  // namespace ostrand

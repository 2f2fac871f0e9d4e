// The store's records: manifests and refs, their JSON, validation, reading and writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "blob_store/blob_store.h"
#include "strict_json.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;
// Parsed documents (key lookup); what we write keeps its field order.
using ReadJson = nlohmann::json;

// The readers address these arrays by index: 0 is the path, 1 is sha256 and 2 is sizeBytes.
// Reordering them changes what each reader reads.
constexpr std::string_view kFileFields[] = {"relativePath", "sha256", "sizeBytes"};
// Indices 0 to 2 are the text fields read in a loop, 3 is files and 4 is runtimeId.
constexpr std::string_view kManifestFields[] = {"schemaVersion", "artifactId", "revision", "files",
                                                "runtimeId"};
// All five are texts, read in this order into the ModelRef members.
constexpr std::string_view kRefFields[] = {"schemaVersion", "artifactId", "revision",
                                           "manifestDigest", "updatedAt"};
// A shard total above this bound makes the manifest invalid.
constexpr std::uint32_t kMaxShardTotal = 100'000;

StoreError store_error(StoreErrorKind kind, std::string text) {
  // Code 0 marks an error that carries no system error number.
  return StoreError{kind, std::move(text), 0};
}
StoreError system_store_error(int err) {
  // errno is kept in code so callers can test for ENOENT, as check_manifest_blobs does.
  return StoreError{StoreErrorKind::io, system_error_text(err), err};
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::expected<std::string, std::string> text_field(const ReadJson& record,
                                                   std::span<const std::string_view> names,
                                                   std::size_t index) {
  const ReadJson* value = record_field(record, names, index);
  // A missing field and a field of the wrong type give different messages.
  if (value == nullptr) return std::unexpected(missing(names[index]));
  if (!value->is_string()) {
    return std::unexpected("invalid type for `" + std::string(names[index]) + "`");
  }
  return value->get<std::string>();
}

std::expected<ManifestFile, std::string> read_manifest_file(const ReadJson& record) {
  // Arrays are accepted as well as objects; record_field looks up the fields in either.
  if (!record.is_object() && !record.is_array()) return std::unexpected("invalid manifest file");
  ManifestFile file;
  auto path = text_field(record, kFileFields, 0);
  if (!path) return std::unexpected(path.error());
  auto sha = text_field(record, kFileFields, 1);
  if (!sha) return std::unexpected(sha.error());
  const ReadJson* size = record_field(record, kFileFields, 2);
  if (size == nullptr) return std::unexpected(missing(kFileFields[2]));
  // Only unsigned JSON integers are taken, so a negative or fractional size is a type error.
  if (!size->is_number_unsigned()) return std::unexpected("invalid type for `sizeBytes`");
  // Fields are moved only after all three have been read, so no partly filled file is returned.
  file.relative_path = std::move(*path);
  file.sha256 = std::move(*sha);
  file.size_bytes = size->get<std::uint64_t>();
  return file;
}

// The compact JSON text of a record. Texts that are not valid UTF-8 cannot be written.
StoreResult<std::string> compact_text(const Json& value) {
  try {
    // dump throws on strings that are not valid UTF-8; the exception becomes an io error.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(store_error(StoreErrorKind::io, e.what()));
  }
}

// The whole record at `path`, read through open_private_file, at most kStoreRecordReadLimit
// bytes.
StoreResult<std::string> read_store_record(const fs::path& path) {
  auto fd = open_private_file(path, false, false);
  if (!fd) return std::unexpected(StoreError{StoreErrorKind::io, fd.error().text, fd.error().code});
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return std::unexpected(system_store_error(errno));
    }
    // End of file returns everything read so far.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The limit is checked after each append. A record of exactly kStoreRecordReadLimit bytes is
    // accepted, and reading stops at most one buffer past the limit.
    if (bytes.size() > kStoreRecordReadLimit) {
      return std::unexpected(store_error(StoreErrorKind::io, "record too large"));
    }
  }
}

// A character below U+0020 or from U+007F to U+009F (the C1 controls are "\xC2\x80" to
// "\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0x7F is DEL.
    if (c < 0x20 || c == 0x7F) return true;
    // The 0xC2 test needs the following byte: "\xC2\x85" (U+0085) is rejected, while "\xC2\xA0"
    // passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_relative_path(std::string_view path) {
  // A path must be non-empty, valid UTF-8, free of backslashes, colons and control characters, and
  // made of "/"-separated pieces that are neither empty nor "." or "..".
  if (path.empty() || !is_valid_utf8(path)) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) {
    return false;
  }
  if (has_control_character(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece catches a leading slash, a trailing slash or "//". For example, "/a" fails at
    // its first piece and "a//b" at its second.
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A 5-byte decimal with an optional leading "+".
std::optional<std::uint32_t> shard_number(std::string_view text) {
  // Length is checked before the "+" is removed: "00003" and "+0003" both give 3, but "+003" is
  // rejected.
  if (text.size() != 5) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Five digits at most give 99999, which fits easily.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Files whose names parse as shards are grouped by stem and suffix, and other names are ignored.
// Each group must share one total and hold every index from 1 to total exactly once. For example,
// "m-00001-of-00002.gguf" alone forms a group of total 2 with one member, so the manifest fails.
bool valid_shard_sets(const ModelManifest& manifest) {
  // (stem, suffix) -> (total of the first member, indices seen)
  std::map<std::pair<std::string, std::string>, std::pair<std::uint32_t, std::set<std::uint32_t>>>
      sets;
  for (const auto& file : manifest.files) {
    auto shard = parse_shard_name(file.relative_path);
    if (!shard) continue;
    if (shard->total < 1 || shard->total > kMaxShardTotal) return false;
    // try_emplace keeps the first member's total; later members are compared with it.
    auto [it, inserted] = sets.try_emplace({shard->stem, shard->suffix}, shard->total,
                                           std::set<std::uint32_t>{});
    auto& [total, indices] = it->second;
    if (shard->total != total) return false;
    if (shard->index < 1 || shard->index > total) return false;
    // A repeated index is rejected.
    if (!indices.insert(shard->index).second) return false;
  }
  for (const auto& [key, set] : sets) {
    // Indices are unique and within range, so a count equal to the total means the group is
    // complete.
    if (set.second.size() != set.first) return false;
  }
  return true;
}

bool has_path(const ModelManifest& manifest, std::string_view path) {
  for (const auto& file : manifest.files) {
    if (file.relative_path == path) return true;
  }
  return false;
}

}  // namespace

// This field order fixes the compact text whose SHA-256 is the manifest's digest. Changing names
// or order changes every digest, and read_manifest would then reject stored manifests as not
// compact.
Json model_manifest_json(const ModelManifest& manifest) {
  Json files = Json::array();
  for (const auto& file : manifest.files) {
    files.push_back(Json{{"relativePath", file.relative_path},
                         {"sha256", file.sha256},
                         {"sizeBytes", file.size_bytes}});
  }
  Json json = Json::object();
  json["schemaVersion"] = manifest.schema_version;
  json["artifactId"] = manifest.artifact_id;
  json["revision"] = manifest.revision;
  json["files"] = std::move(files);
  // An absent runtime_id is written as null, not left out.
  json["runtimeId"] = manifest.runtime_id ? Json(*manifest.runtime_id) : Json(nullptr);
  return json;
}

Json model_ref_json(const ModelRef& ref) {
  Json json = Json::object();
  json["schemaVersion"] = ref.schema_version;
  json["artifactId"] = ref.artifact_id;
  json["revision"] = ref.revision;
  json["manifestDigest"] = ref.manifest_digest;
  json["updatedAt"] = ref.updated_at;
  return json;
}

// Fields are read in kManifestFields order, and the first error is returned.
std::expected<ModelManifest, std::string> read_model_manifest_json(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_array()) return std::unexpected("invalid manifest");
  ModelManifest manifest;
  // These pointers line up with kManifestFields indices 0 to 2.
  std::string* texts[] = {&manifest.schema_version, &manifest.artifact_id, &manifest.revision};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = text_field(*doc, kManifestFields, i);
    if (!value) return std::unexpected(value.error());
    *texts[i] = std::move(*value);
  }
  const ReadJson* files = record_field(*doc, kManifestFields, 3);
  if (files == nullptr) return std::unexpected(missing(kManifestFields[3]));
  if (!files->is_array()) return std::unexpected("invalid type for `files`");
  for (const auto& record : *files) {
    auto file = read_manifest_file(record);
    if (!file) return std::unexpected(file.error());
    manifest.files.push_back(std::move(*file));
  }
  const ReadJson* runtime = record_field(*doc, kManifestFields, 4);
  // A missing runtimeId and a null runtimeId both leave runtime_id empty.
  if (runtime != nullptr && !runtime->is_null()) {
    if (!runtime->is_string()) return std::unexpected("invalid type for `runtimeId`");
    manifest.runtime_id = runtime->get<std::string>();
  }
  return manifest;
}

// The schema version is not checked here; read_model_ref checks it.
std::expected<ModelRef, std::string> read_model_ref_json(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_array()) return std::unexpected("invalid model ref");
  ModelRef ref;
  std::string* texts[] = {&ref.schema_version, &ref.artifact_id, &ref.revision,
                          &ref.manifest_digest, &ref.updated_at};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto value = text_field(*doc, kRefFields, i);
    if (!value) return std::unexpected(value.error());
    *texts[i] = std::move(*value);
  }
  return ref;
}

// For "model-00002-of-00005.gguf", the last "-of-" gives the total "00005" up to the next dot, the
// dash before it gives the index "00002", and the result is stem "model", index 2, total 5, suffix
// "gguf". The suffix is everything after the first dot that follows the total.
std::optional<ShardName> parse_shard_name(std::string_view name) {
  const std::size_t of = name.rfind("-of-");
  // At position 0 there is no room for a stem, and of - 1 would wrap around.
  if (of == std::string_view::npos || of == 0) return std::nullopt;
  const std::size_t dash = name.rfind('-', of - 1);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t dot = name.find('.', of + 4);
  if (dot == std::string_view::npos) return std::nullopt;
  auto index = shard_number(name.substr(dash + 1, of - dash - 1));
  auto total = shard_number(name.substr(of + 4, dot - of - 4));
  if (!index || !total) return std::nullopt;
  return ShardName{std::string(name.substr(0, dash)), *index, *total,
                   std::string(name.substr(dot + 1))};
}

// Checked in order: the schema, a non-blank artifact id and revision, at least one file, and for
// each file a valid unique path, a digest already in its normalised form and a non-zero size. Then
// the shard groups must be complete, and an mlx runtime needs config.json, a .safetensors file and
// one tokenizer file.
bool validate_manifest(const ModelManifest& manifest) {
  if (manifest.schema_version != kManifestSchema) return false;
  if (trim_unicode_white_space(manifest.artifact_id).empty()) return false;
  if (trim_unicode_white_space(manifest.revision).empty()) return false;
  if (manifest.files.empty()) return false;
  std::set<std::string_view> seen;
  for (const auto& file : manifest.files) {
    if (!valid_relative_path(file.relative_path)) return false;
    if (!seen.insert(file.relative_path).second) return false;
    // A digest that fails to normalise, or normalises to different text, is rejected.
    if (normalize_store_digest(file.sha256) != file.sha256) return false;
    if (file.size_bytes == 0) return false;
  }
  if (!valid_shard_sets(manifest)) return false;
  // An absent runtime_id compares unequal, so these rules do not apply to it.
  if (manifest.runtime_id == "mlx" || manifest.runtime_id == "mlx-lm") {
    bool safetensors = false;
    for (const auto& file : manifest.files) {
      safetensors = safetensors || file.relative_path.ends_with(".safetensors");
    }
    if (!has_path(manifest, "config.json") || !safetensors) return false;
    if (!has_path(manifest, "tokenizer.json") && !has_path(manifest, "tokenizer.model")) {
      return false;
    }
  }
  return true;
}

// A blob that is missing (ENOENT) is reported as inconsistent rather than io; other failures pass
// through unchanged.
StoreResult<void> check_manifest_blobs(const fs::path& root, const ModelManifest& manifest) {
  if (!validate_manifest(manifest)) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "invalid manifest"));
  }
  for (const auto& file : manifest.files) {
    auto blob = verify_blob(root, file.sha256, file.size_bytes);
    if (!blob) {
      if (blob.error().kind == StoreErrorKind::io && blob.error().code == ENOENT) {
        return std::unexpected(store_error(StoreErrorKind::inconsistent, "missing blob"));
      }
      return std::unexpected(blob.error());
    }
  }
  return {};
}

StoreResult<std::string> manifest_digest(const ModelManifest& manifest) {
  auto text = compact_text(model_manifest_json(manifest));
  if (!text) return std::unexpected(text.error());
  return sha256_hex(*text);
}

// A manifest is accepted only if the digest normalises, the path passes the store check, the bytes
// hash to the digest, they parse, they re-serialise to the same digest, and every listed blob
// verifies.
StoreResult<ModelManifest> read_manifest(const fs::path& root, std::string_view digest) {
  auto d = normalize_store_digest(digest);
  if (!d) return std::unexpected(store_error(StoreErrorKind::invalid_digest, std::string(digest)));
  const fs::path path = manifest_path(root, *d);
  if (auto checked = check_store_path(root, path, false); !checked) {
    return std::unexpected(checked.error());
  }
  auto bytes = read_store_record(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes are hashed before parsing, so a file whose content does not match its name is never
  // read.
  if (sha256_hex(*bytes) != *d) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "manifest digest differs"));
  }
  auto manifest = read_model_manifest_json(*bytes);
  if (!manifest) return std::unexpected(store_error(StoreErrorKind::io, manifest.error()));
  // Only the exact compact serialisation is a manifest.
  auto again = manifest_digest(*manifest);
  if (!again) return std::unexpected(again.error());
  // Text with extra spaces or reordered fields can parse but serialises to a different digest, so
  // it is refused.
  if (*again != *d) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "manifest not compact"));
  }
  if (auto blobs = check_manifest_blobs(root, *manifest); !blobs) {
    return std::unexpected(blobs.error());
  }
  return std::move(*manifest);
}

StoreResult<WrittenManifest> write_manifest(const fs::path& root, const ModelManifest& manifest) {
  // Blobs are checked first, so no manifest is written for content the store does not hold.
  if (auto blobs = check_manifest_blobs(root, manifest); !blobs) {
    return std::unexpected(blobs.error());
  }
  auto text = compact_text(model_manifest_json(manifest));
  if (!text) return std::unexpected(text.error());
  // The name is the digest of the manifest's own text, so equal manifests share one file.
  const std::string d = sha256_hex(*text);
  const fs::path path = manifest_path(root, d);
  if (auto checked = check_store_path(root, path, true); !checked) {
    return std::unexpected(checked.error());
  }
  struct stat st{};
  // An existing file of that name already holds the same text and is not rewritten.
  if (::stat(path.c_str(), &st) != 0) {
    auto temp = write_store_temp(path, *text);
    if (!temp) return std::unexpected(temp.error());
    // A link never replaces a manifest that another writer created meanwhile.
    StoreResult<void> placed;
    // errno is captured into placed before the unlink can change it.
    if (::link(temp->c_str(), path.c_str()) != 0) {
      placed = std::unexpected(system_store_error(errno));
    } else {
      placed = sync_parent_dir(path);
    }
    ::unlink(temp->c_str());
    if (!placed) return std::unexpected(placed.error());
  }
  // Reading back puts the new file through the same checks as every later reader.
  auto back = read_manifest(root, d);
  if (!back) return std::unexpected(back.error());
  return WrittenManifest{d, path};
}

StoreResult<fs::path> write_model_ref(const fs::path& root, std::string_view artifact_id,
                                      std::string_view revision,
                                      std::string_view manifest_digest_text) {
  // The manifest must already be readable and must name this artifact and revision.
  auto manifest = read_manifest(root, manifest_digest_text);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->artifact_id != artifact_id || manifest->revision != revision) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "manifest of another model"));
  }
  const fs::path path = ref_path(root, artifact_id, revision);
  if (auto checked = check_store_path(root, path, true); !checked) {
    return std::unexpected(checked.error());
  }
  // The digest is recomputed from the manifest that was read, so the ref stores the normalised
  // digest.
  auto digest = manifest_digest(*manifest);
  if (!digest) return std::unexpected(digest.error());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  ModelRef ref;
  ref.artifact_id = std::string(artifact_id);
  ref.revision = std::string(revision);
  ref.manifest_digest = *digest;
  // Seconds since the epoch as decimal text; a clock before the epoch gives "0".
  ref.updated_at = std::to_string(seconds < 0 ? 0 : seconds);
  auto text = compact_text(model_ref_json(ref));
  if (!text) return std::unexpected(text.error());
  auto temp = write_store_temp(path, *text);
  if (!temp) return std::unexpected(temp.error());
  // Unlike manifests, refs are replaced by rename, so the latest write for an artifact and
  // revision wins.
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can change it.
    const int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(system_store_error(err));
  }
  if (auto synced = sync_parent_dir(path); !synced) return std::unexpected(synced.error());
  // The new ref is read back, which also rereads and checks its manifest.
  auto back = read_model_ref(root, artifact_id, revision);
  if (!back) return std::unexpected(back.error());
  return path;
}

StoreResult<ModelManifest> read_model_ref(const fs::path& root, std::string_view artifact_id,
                                          std::string_view revision) {
  const fs::path path = ref_path(root, artifact_id, revision);
  if (auto checked = check_store_path(root, path, false); !checked) {
    return std::unexpected(checked.error());
  }
  auto bytes = read_store_record(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto ref = read_model_ref_json(*bytes);
  if (!ref) return std::unexpected(store_error(StoreErrorKind::io, ref.error()));
  // The ref must carry kModelRefSchema and name exactly the artifact and revision it is stored
  // under.
  if (ref->schema_version != kModelRefSchema || ref->artifact_id != artifact_id ||
      ref->revision != revision) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "ref of another model"));
  }
  auto manifest = read_manifest(root, ref->manifest_digest);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->artifact_id != artifact_id || manifest->revision != revision) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "manifest of another model"));
  }
  return std::move(*manifest);
}

}  // namespace ostrand

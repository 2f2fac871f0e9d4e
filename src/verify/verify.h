// SHA-256 verification of model files, and the verified-files cache that lets a later check of
// an unchanged file skip the hash.
//
// A cache entry maps one exact state of a file (its FileStamp) to the digest computed for it.
// Entries live under the registered data directory in "verified-files", one file per stamp,
// and are written only while a data directory is registered (see data_dir.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "private_files.h"

namespace ostrand {

inline constexpr const char* kFileChangedDuringVerification = "file changed during verification";
inline constexpr const char* kHashCancelled = "cancelled";
// Bytes per read while hashing; one buffer of this size is allocated per hash.
inline constexpr std::size_t kHashReadSize = 1 << 20;
// A verified-files entry longer than this is cut and so fails to parse.
inline constexpr std::size_t kVerifiedEntryReadLimit = 8192;

// SHA-256 of a short text held in memory, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Trims Unicode white space, lower-cases, strips one leading "sha256:", then accepts exactly
// 64 hex digits. Nothing for anything else.
std::optional<std::string> normalize_expected_sha256(std::string_view expected);

// True when `expected` normalises to exactly `digest` (64 lower-case hex digits).
bool expected_sha256_matches(std::string_view expected, std::string_view digest);

// One state of one file. `identity` carries device, inode and status-change time, so a file
// replaced, renamed over, re-linked or chmod-ed gets a new stamp.
struct FileStamp {
  std::uint64_t size = 0;
  std::string mtime_ns;  // decimal nanoseconds since the Unix epoch
  std::string identity;  // "dev:ino:ctime_sec:ctime_nsec"

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One cache entry: the digest computed for a file in the state `stamp`, matched or not.
struct VerifiedFile {
  FileStamp stamp;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const VerifiedFile&, const VerifiedFile&) = default;
};

enum class CheckVerdict : std::uint8_t { matched = 0, mismatched = 1, failed = 2 };

// The result of one SHA-256 check (also kept in a download job's record).
struct CheckResult {
  CheckVerdict verdict = CheckVerdict::failed;
  std::optional<std::string> actual_sha256;    // none unless hashing completed
  std::optional<std::string> expected_sha256;  // normalised; none when missing or invalid
  std::uint64_t bytes_hashed = 0;
  std::string checked_at;  // UTC time text taken when the check started

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// "matched", "mismatched" or "failed".
std::string_view check_verdict_word(CheckVerdict verdict);
// {"verdict","actualSha256","expectedSha256","bytesHashed","checkedAt"}, absent digests null.
nlohmann::ordered_json check_result_json(const CheckResult& result);
// Reads a stored result (object or array form); missing digests read as none, the other keys
// are required.
std::expected<CheckResult, std::string> read_check_result_json(const nlohmann::ordered_json& json);

// The stamp of an open file, from the descriptor's status. Errors are the system's text
// ("... (os error N)"), or a refusal of a modification time before 1970.
std::expected<FileStamp, std::string> file_stamp(int fd);

// The stamp's compact JSON: {"size":N,"mtime_ns":"...","identity":"..."}.
std::string write_file_stamp_json(const FileStamp& stamp);

// <registered data dir>/verified-files/<sha256 of the stamp's JSON>.json, or nothing while no
// data directory is registered.
std::optional<std::filesystem::path> verified_entry_path(const FileStamp& stamp);

struct HashOutcome {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes_hashed = 0;
};

// Called after each non-empty read with the bytes hashed so far and the file's size; returning
// false stops the hash with kHashCancelled.
using HashProgress = std::function<bool(std::uint64_t hashed, std::uint64_t size)>;

// Hashes the whole file in kHashReadSize reads from offset 0 and leaves it at offset 0.
// `before` is the stamp taken before the call; a different stamp after the last read fails
// with kFileChangedDuringVerification. Read errors (an interrupted read included) fail with
// the system's text.
std::expected<HashOutcome, std::string> hash_model_file(int fd, const FileStamp& before,
                                                        const HashProgress& progress = {});

// Atomically replaces `path` with the entry's compact JSON (mode 0600, directory checked).
std::expected<void, IoError> write_verified_cache_entry(const std::filesystem::path& path,
                                                        const VerifiedFile& entry);

// Parses an entry: one object (or array in field order) with "stamp" and "sha256"; unknown
// keys are skipped, a missing or repeated key fails.
std::expected<VerifiedFile, std::string> read_verified_file_json(std::string_view bytes);

// The cache lookup of the engine's digest gate, for a file whose stamp was just taken: the
// entry's digest when the registered data directory holds an entry with the same stamp whose
// digest is valid and, when `expected` is given, equal to `expected` normalised. Every
// failure on the way (no registered directory, no entry, unsafe entry, unreadable or malformed
// entry) is a miss.
std::optional<std::string> cached_verified_digest(const FileStamp& stamp,
                                                  const std::optional<std::string>& expected);

// Opens `path` privately, hashes it and compares with `expected`. Writes a cache entry with
// the computed digest (matched or not) only while a data directory is registered. Every
// failure is the verdict failed; no error text leaves this function. `progress` is told after
// each read.
CheckResult verify_model_sha256(const std::filesystem::path& path, std::string_view expected,
                                const HashProgress& progress = {});

}  // namespace ostrand

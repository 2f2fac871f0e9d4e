// The verified-files cache: entry names, writing, parsing and the gate's lookup rule; and the
// stored form of a check result.
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>

#include "atomic_json.h"
#include "data_dir.h"
#include "strict_json.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

// Entries are read as parsed and printed with their fields in declaration order.
using Json = nlohmann::json;
using Printed = nlohmann::ordered_json;

constexpr std::string_view kCacheDirName = "verified-files";
// These arrays are paired with field indices in the record_field calls below, so each index must
// match its array position.
constexpr std::array<std::string_view, 3> kStampFields = {"size", "mtime_ns", "identity"};
constexpr std::array<std::string_view, 2> kEntryFields = {"stamp", "sha256"};
// Same key order that check_result_json prints.
constexpr std::array<std::string_view, 5> kCheckFields = {
    "verdict", "actualSha256", "expectedSha256", "bytesHashed", "checkedAt"};

Printed stamp_json(const FileStamp& stamp) {
  // Keys follow kStampFields, so equal stamps always print the same text and therefore get the
  // same entry name.
  return Printed{{"size", stamp.size}, {"mtime_ns", stamp.mtime_ns}, {"identity", stamp.identity}};
}

std::optional<FileStamp> parse_stamp(const Json& json) {
  const Json* size = record_field(json, kStampFields, 0);
  const Json* mtime = record_field(json, kStampFields, 1);
  const Json* identity = record_field(json, kStampFields, 2);
  // The size must be an unsigned integer, so a negative or fractional size rejects the stamp.
  if (!size || !mtime || !identity || !size->is_number_unsigned() || !mtime->is_string() ||
      !identity->is_string()) {
    return std::nullopt;
  }
  return FileStamp{size->get<std::uint64_t>(), mtime->get<std::string>(),
                   identity->get<std::string>()};
}

// Reads at most kVerifiedEntryReadLimit bytes of the file at `path`, opened privately.
std::optional<std::string> read_entry_bytes(const std::filesystem::path& path) {
  auto fd = open_private_file(path, false, false);
  if (!fd) return std::nullopt;
  // The buffer is sized to the limit and reading stops when it is full, so a longer file is cut
  // off and its remaining bytes are never parsed.
  std::string bytes(kVerifiedEntryReadLimit, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + have, bytes.size() - have);
    // An interrupted read is retried here, unlike in hash_model_file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Shrinks to the bytes actually read; an empty file yields empty text.
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Returns empty text when the digest fails, so verified_entry_path then names the entry just
  // ".json".
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return lower_hex(digest, size);
}

std::string write_file_stamp_json(const FileStamp& stamp) {
  try {
    // dump() with its default arguments throws on a string that is not valid UTF-8.
    return stamp_json(stamp).dump();
  } catch (const nlohmann::json::exception&) {
    // Only a stamp read back from a damaged entry can hold text that is not UTF-8.
    return {};
  }
}

std::optional<std::filesystem::path> verified_entry_path(const FileStamp& stamp) {
  auto dir = registered_data_dir();
  if (!dir) return std::nullopt;
  // An empty stamp text (it could not be produced) names the entry by the empty input's digest.
  return *dir / kCacheDirName / (sha256_hex(write_file_stamp_json(stamp)) + ".json");
}

std::expected<void, IoError> write_verified_cache_entry(const std::filesystem::path& path,
                                                        const VerifiedFile& entry) {
  // Keys follow kEntryFields, and the stamp keeps its own field order.
  Printed json{{"stamp", stamp_json(entry.stamp)}, {"sha256", entry.sha256}};
  return write_json_atomic(path, json, JsonLayout::compact, TempName::tmp_prefix);
}

std::expected<VerifiedFile, std::string> read_verified_file_json(std::string_view bytes) {
  auto json = parse_strict_json(bytes);
  if (!json) return std::unexpected(json.error());
  const Json* stamp = record_field(*json, kEntryFields, 0);
  const Json* sha256 = record_field(*json, kEntryFields, 1);
  // The stamp's type is checked in parse_stamp. The digest text is not checked here;
  // cached_verified_digest does that.
  if (!stamp || !sha256 || !sha256->is_string()) {
    return std::unexpected("verified-files entry needs \"stamp\" and \"sha256\"");
  }
  auto parsed = parse_stamp(*stamp);
  if (!parsed) return std::unexpected("verified-files entry has an invalid stamp");
  return VerifiedFile{std::move(*parsed), sha256->get<std::string>()};
}

std::optional<std::string> cached_verified_digest(const FileStamp& stamp,
                                                  const std::optional<std::string>& expected) {
  auto path = verified_entry_path(stamp);
  if (!path) return std::nullopt;
  auto bytes = read_entry_bytes(*path);
  if (!bytes) return std::nullopt;
  auto entry = read_verified_file_json(*bytes);
  // The stamp is compared again because the file name holds only a digest of the stamp, so an
  // entry with another stamp, copied or edited in, misses. The normalisation test drops an entry
  // whose stored digest is not 64 hex digits.
  if (!entry || entry->stamp != stamp || !normalize_expected_sha256(entry->sha256)) {
    return std::nullopt;
  }
  // The stored text is compared as stored: an entry edited to upper case misses.
  if (expected && !expected_sha256_matches(*expected, entry->sha256)) return std::nullopt;
  // The stored text is returned as stored.
  return std::move(entry->sha256);
}

std::string_view check_verdict_word(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::matched:
      return "matched";
    case CheckVerdict::mismatched:
      return "mismatched";
    case CheckVerdict::failed:
      break;
  }
  // Any value outside the three named enumerators also reads as "failed".
  return "failed";
}

nlohmann::ordered_json check_result_json(const CheckResult& result) {
  auto optional_text = [](const std::optional<std::string>& text) {
    // A missing digest is written as JSON null.
    return text ? Printed(*text) : Printed(nullptr);
  };
  return Printed{{"verdict", check_verdict_word(result.verdict)},
              {"actualSha256", optional_text(result.actual_sha256)},
              {"expectedSha256", optional_text(result.expected_sha256)},
              {"bytesHashed", result.bytes_hashed},
              {"checkedAt", result.checked_at}};
}

std::expected<CheckResult, std::string> read_check_result_json(const nlohmann::json& json) {
  CheckResult result;
  const Json* verdict = record_field(json, kCheckFields, 0);
  // The verdict is required and must be one of the three words below.
  if (!verdict || !verdict->is_string()) return std::unexpected("check result needs a verdict");
  const auto& word = verdict->get_ref<const std::string&>();
  if (word == "matched") {
    result.verdict = CheckVerdict::matched;
  } else if (word == "mismatched") {
    result.verdict = CheckVerdict::mismatched;
  } else if (word == "failed") {
    result.verdict = CheckVerdict::failed;
  } else {
    return std::unexpected("unknown check verdict \"" + word + "\"");
  }
  // Indices 1 and 2 are actualSha256 and expectedSha256. A missing or null key leaves the optional
  // empty, and text is taken without being checked as a digest.
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    const Json* text = record_field(json, kCheckFields, i);
    if (!text || text->is_null()) continue;
    if (!text->is_string()) return std::unexpected("check result digest must be text or null");
    (i == 1 ? result.actual_sha256 : result.expected_sha256) = text->get<std::string>();
  }
  const Json* bytes = record_field(json, kCheckFields, 3);
  const Json* checked_at = record_field(json, kCheckFields, 4);
  // bytesHashed must be an unsigned integer, and checkedAt must be text; neither may be missing.
  if (!bytes || !bytes->is_number_unsigned() || !checked_at || !checked_at->is_string()) {
    return std::unexpected("check result needs bytesHashed and checkedAt");
  }
  result.bytes_hashed = bytes->get<std::uint64_t>();
  result.checked_at = checked_at->get<std::string>();
  return result;
}

}  // namespace ostrand

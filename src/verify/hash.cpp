// Expected-digest normalisation, file stamps, hashing and the blocking check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "atomic_json.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::size_t kDigestHexLength = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Returns empty text on success and the system's error text otherwise; lseek returning any offset
// other than 0 counts as failure.
std::string seek_to_start(int fd) {
  return ::lseek(fd, 0, SEEK_SET) == 0 ? std::string() : system_error_text(errno);
}

}  // namespace

std::optional<std::string> normalize_expected_sha256(std::string_view expected) {
  // ASCII lower-casing decides exactly as Unicode lower-casing would here: the only
  // non-ASCII letter that lower-cases into ASCII is the Kelvin sign ("k"), which is neither
  // a hex digit nor part of the prefix, so such a text is refused either way.
  std::string text = ascii_lower(trim_unicode_white_space(expected));
  std::string_view digits = text;
  // Only one prefix is stripped, so "sha256:sha256:" followed by 64 digits fails the length check
  // below.
  if (digits.starts_with(kSha256Prefix)) digits.remove_prefix(kSha256Prefix.size());
  // Length is checked after stripping: a 71-character text starting with the prefix leaves exactly
  // 64 digits.
  if (digits.size() != kDigestHexLength) return std::nullopt;
  for (char c : digits) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  // The digits are copied because the view points into the local `text`.
  return std::string(digits);
}

bool expected_sha256_matches(std::string_view expected, std::string_view digest) {
  auto normalized = normalize_expected_sha256(expected);
  // `digest` is compared byte for byte, so it must already be lower-case hex to match.
  return normalized && *normalized == digest;
}

std::expected<FileStamp, std::string> file_stamp(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error_text(errno));
  const auto mtime = st.st_mtim;
  // A negative time, or a nanosecond field outside 0 to 999999999, would make the digit
  // concatenation below give a wrong value.
  if (mtime.tv_sec < 0 || mtime.tv_nsec < 0 || mtime.tv_nsec >= 1'000'000'000) {
    return std::unexpected("modification time out of range");
  }
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // seconds * 10^9 + nanoseconds, written without a 128-bit type: the seconds' digits
  // followed by the nanoseconds padded to nine digits.
  if (mtime.tv_sec == 0) {
    // With zero seconds there are no leading digits, so the nanoseconds are written unpadded: 5 ns
    // gives "5".
    stamp.mtime_ns = std::to_string(mtime.tv_nsec);
  } else {
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(mtime.tv_nsec));
    // Example: 1 s and 5 ns give "1" + "000000005" = "1000000005", which equals 1*10^9 + 5.
    stamp.mtime_ns = std::to_string(mtime.tv_sec) + nanos;
  }
  stamp.identity = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                   std::to_string(static_cast<std::uint64_t>(st.st_ino)) + ":" +
                   std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec)) + ":" +
                   std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  return stamp;
}

std::expected<HashOutcome, std::string> hash_model_file(int fd, const FileStamp& before,
                                                        const HashProgress& progress) {
  // Seeking first means the whole file is hashed whatever offset the caller left.
  if (auto err = seek_to_start(fd); !err.empty()) return std::unexpected(err);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error_text(errno));
  // `size` is only reported to progress. The loop reads until end of file, so a file that grows is
  // hashed to its new end, and the stamp check then fails.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Model files are read once, front to back.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("SHA-256 digest unavailable");
  }
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashReadSize);
  std::uint64_t hashed = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kHashReadSize);
    // Any read error ends the hash, EINTR included, since there is no retry here.
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected("SHA-256 digest failed");
    }
    hashed += static_cast<std::uint64_t>(n);
    // Progress sees cumulative bytes: when every read fills the buffer, a 3 MiB file reports 1, 2
    // and then 3 MiB.
    if (progress && !progress(hashed, size)) return std::unexpected(kHashCancelled);
  }
  // Offset 0 is restored before finalising and before the stamp check, so a caller that gets a
  // stamp error still finds the descriptor at the start.
  if (auto err = seek_to_start(fd); !err.empty()) return std::unexpected(err);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) {
    return std::unexpected("SHA-256 digest failed");
  }
  // The stamp is taken again after the last read. Any change in size, mtime or identity since
  // `before` means the digest may not describe a single state of the file.
  auto after = file_stamp(fd);
  if (!after) return std::unexpected(after.error());
  if (*after != before) return std::unexpected(kFileChangedDuringVerification);
  // A SHA-256 digest is 32 bytes, which gives the 64 lower-case hex digits.
  return HashOutcome{lower_hex(digest, digest_size), hashed};
}

CheckResult verify_model_sha256(const std::filesystem::path& path, std::string_view expected,
                                const HashProgress& progress) {
  CheckResult result;
  result.checked_at = utc_date_time_now();
  // Expected text that does not normalise leaves the verdict failed, and the file is never opened.
  result.expected_sha256 = normalize_expected_sha256(expected);
  if (!result.expected_sha256) return result;

  auto fd = open_private_file(path, false, false);
  // This and each early return below leave the verdict failed with no actual digest.
  if (!fd) return result;
  auto stamp = file_stamp(fd->get());
  if (!stamp) return result;
  // The entry path comes from the stamp taken before hashing, and the hash then confirms that the
  // stamp is unchanged.
  std::optional<std::filesystem::path> entry_path = verified_entry_path(*stamp);
  auto hashed = hash_model_file(fd->get(), *stamp, progress);
  if (!hashed) return result;
  if (entry_path) {
    // The entry records what was computed; failing to keep it never changes the verdict.
    (void)write_verified_cache_entry(*entry_path, VerifiedFile{*stamp, hashed->sha256});
  }
  fd->reset();
  // Both sides are 64 lower-case hex digits at this point, so plain equality decides.
  result.verdict = hashed->sha256 == *result.expected_sha256 ? CheckVerdict::matched
                                                             : CheckVerdict::mismatched;
  result.actual_sha256 = std::move(hashed->sha256);
  result.bytes_hashed = hashed->bytes_hashed;
  return result;
}

}  // namespace ostrand

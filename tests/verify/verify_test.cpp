// SHA-256 checks of model files and the verified-files cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "data_dir.h"
#include "private_files.h"
#include "support/temp_dir.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Expected digest of the empty file used in the Verdicts test.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Expected digest of every test file whose content is the three bytes "abc".
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets only the modification time; UTIME_OMIT in the first slot leaves the access time alone. An
// ASSERT failure here returns from this helper only, not from the calling test.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A failed stamp is recorded as a test failure and a default FileStamp is returned so the caller
// can continue.
FileStamp stamp_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto stamp = file_stamp(fd.get());
  EXPECT_TRUE(stamp.has_value());
  return stamp.value_or(FileStamp{});
}

// The cache is only used under a registered data directory, which is set once per process.
const fs::path& registered_dir() {
  // Function-local statics: the TempDir and the registration are made on the first call and kept
  // until process exit, so every test in the process shares one data directory. Nothing is created
  // under it here.
  static TempDir dir;
  static const fs::path data = [] {
    register_data_dir(dir / "data");
    return *registered_data_dir();
  }();
  return data;
}

TEST(NormalizeExpectedSha256, Table) {
  const std::string hex(64, 'a');
  // Accepted: 64 hex digits in either case, an optional sha256: prefix in any letter case with
  // nothing between colon and digits, and surrounding white space including U+00A0 and U+3000; the
  // result is lower case. "0x" plus the last 62 digits is 64 characters long yet fails, so length
  // alone does not decide.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {hex, hex},
      {ascii_upper(kAbcSha), kAbcSha},
      {" SHA256:" + ascii_upper(kAbcSha) + " \t\n", kAbcSha},
      {"\u00a0sha256:" + kAbcSha + "\u3000", kAbcSha},
      {"sha256:" + kAbcSha, kAbcSha},
      {"Sha256:" + kAbcSha, kAbcSha},
      {kAbcSha.substr(0, 63), std::nullopt},
      {kAbcSha + "0", std::nullopt},
      {"0x" + kAbcSha.substr(2), std::nullopt},
      {"0x" + kAbcSha, std::nullopt},
      {"sha256: " + kAbcSha, std::nullopt},
      {"sha256:sha256:" + kAbcSha, std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {std::string(63, 'a') + "\u212a", std::nullopt},  // Kelvin sign
      {"", std::nullopt},
      {"sha256:", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    // The input is streamed into the failure message so a failing row names itself.
    EXPECT_EQ(normalize_expected_sha256(input), expected) << input;
  }
}

TEST(FileStampTest, FieldsAndJson) {
  TempDir dir;
  write_file(dir / "m", "abc");
  set_mtime(dir / "m", 1700000000, 123456789);
  FileStamp stamp = stamp_of(dir / "m");
  EXPECT_EQ(stamp.size, 3u);
  // 1700000000 s and 123456789 ns give "1700000000123456789": seconds times 10^9 plus nanoseconds,
  // kept as a decimal string.
  EXPECT_EQ(stamp.mtime_ns, "1700000000123456789");
  // Only the shape of identity is checked: four decimal numbers separated by colons.
  EXPECT_TRUE(std::regex_match(stamp.identity, std::regex(R"(\d+:\d+:\d+:\d+)"))) << stamp.identity;
  // Field order is size, mtime_ns, identity, with size as a JSON number and mtime_ns as a quoted
  // string.
  EXPECT_EQ(write_file_stamp_json(stamp), R"({"size":3,"mtime_ns":"1700000000123456789","identity":")" +
                                              stamp.identity + R"("})");

  // Small times print without padding: 0 s 5 ns is "5" and 1 s 0 ns is "1000000000".
  set_mtime(dir / "m", 0, 5);
  EXPECT_EQ(stamp_of(dir / "m").mtime_ns, "5");
  set_mtime(dir / "m", 1, 0);
  EXPECT_EQ(stamp_of(dir / "m").mtime_ns, "1000000000");

  // A mode change gives a new identity (status-change time) with the same size and mtime.
  // The pause lets the coarse file-system clock move past the utimensat above.
  FileStamp before = stamp_of(dir / "m");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::chmod((dir / "m").c_str(), 0600), 0);
  FileStamp after = stamp_of(dir / "m");
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  EXPECT_NE(after.identity, before.identity);
}

TEST(HashModelFile, DigestOffsetProgressAndCancel) {
  TempDir dir;
  // kHashReadSize * 2 + 5 bytes means two full reads and a short last one, hence three progress
  // calls at kHashReadSize, 2 * kHashReadSize and the full size.
  std::string content(kHashReadSize * 2 + 5, 'x');
  write_file(dir / "m", content);
  UniqueFd fd(::open((dir / "m").c_str(), O_RDONLY | O_CLOEXEC));
  auto stamp = file_stamp(fd.get());
  ASSERT_TRUE(stamp);
  // The offset is moved to 7 first; the digest still covers all bytes, and the offset is 0
  // afterwards.
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);

  std::vector<std::uint64_t> seen;
  // The callback receives the bytes hashed so far and the stamp's size; returning true continues.
  auto hashed = hash_model_file(fd.get(), *stamp, [&](std::uint64_t n, std::uint64_t size) {
    EXPECT_EQ(size, content.size());
    seen.push_back(n);
    return true;
  });
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_EQ(hashed->bytes_hashed, content.size());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{kHashReadSize, 2 * kHashReadSize, content.size()}));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);

  // The same descriptor is hashed again; a callback returning false cancels, with kHashCancelled
  // as the exact error text.
  auto cancelled = hash_model_file(fd.get(), *stamp, [](auto, auto) { return false; });
  EXPECT_EQ(cancelled, std::unexpected(std::string(kHashCancelled)));
}

TEST(HashModelFile, FileChangedDuringVerification) {
  TempDir dir;
  // kHashReadSize + 1 bytes needs two reads, so the callback runs while the file is still being
  // read and its mtime change is reported as kFileChangedDuringVerification.
  write_file(dir / "m", std::string(kHashReadSize + 1, 'x'));
  UniqueFd fd(::open((dir / "m").c_str(), O_RDONLY | O_CLOEXEC));
  auto stamp = file_stamp(fd.get());
  ASSERT_TRUE(stamp);
  // Touching the file's times while it is hashed changes its stamp.
  auto result = hash_model_file(fd.get(), *stamp, [&](std::uint64_t, std::uint64_t) {
    set_mtime(dir / "m", 1600000000, 1);
    return true;
  });
  EXPECT_EQ(result, std::unexpected(std::string(kFileChangedDuringVerification)));
}

TEST(VerifyModelSha256, Verdicts) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");

  CheckResult empty = verify_model_sha256(dir / "empty", kEmptySha);
  EXPECT_EQ(empty.verdict, CheckVerdict::matched);
  EXPECT_EQ(empty.actual_sha256, kEmptySha);
  EXPECT_EQ(empty.bytes_hashed, 0u);
  // An empty file still matches with 0 bytes hashed; checked_at is UTC in the form
  // 2024-01-02T03:04:05Z.
  EXPECT_TRUE(std::regex_match(empty.checked_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // The expectation is normalised as by normalize_expected_sha256, so expected_sha256 holds the
  // lower-case digest.
  CheckResult upper_case = verify_model_sha256(dir / "abc", " sha256:" + ascii_upper(kAbcSha));
  EXPECT_EQ(upper_case.verdict, CheckVerdict::matched);
  EXPECT_EQ(upper_case.expected_sha256, kAbcSha);

  CheckResult mismatch = verify_model_sha256(dir / "abc", kEmptySha);
  EXPECT_EQ(mismatch.verdict, CheckVerdict::mismatched);
  EXPECT_EQ(mismatch.actual_sha256, kAbcSha);
  EXPECT_EQ(mismatch.expected_sha256, kEmptySha);
  EXPECT_EQ(mismatch.bytes_hashed, 3u);

  // An expectation that does not normalise gives failed, not mismatched, and leaves
  // expected_sha256 empty.
  CheckResult invalid = verify_model_sha256(dir / "abc", "abc");
  EXPECT_EQ(invalid.verdict, CheckVerdict::failed);
  EXPECT_EQ(invalid.expected_sha256, std::nullopt);

  fs::create_symlink(dir / "abc", dir / "link");
  write_file(dir / "shared", "abc");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0664), 0);
  write_file(dir / "old", "abc");
  // A modification time of -1 s, before the epoch, is one of the cases refused below.
  set_mtime(dir / "old", -1, 0);
  // Each fails without a digest: a symlink even to the right file, a group-writable file, a
  // pre-epoch mtime, a missing path and a directory; the normalised expectation is still reported.
  for (const char* name : {"link", "shared", "old", "missing", "."}) {
    CheckResult failed = verify_model_sha256(dir / name, kAbcSha);
    EXPECT_EQ(failed.verdict, CheckVerdict::failed) << name;
    EXPECT_EQ(failed.expected_sha256, kAbcSha) << name;
    EXPECT_EQ(failed.actual_sha256, std::nullopt) << name;
    EXPECT_EQ(failed.bytes_hashed, 0u) << name;
  }
}

TEST(CheckResultJson, RoundTripAndMissingDigests) {
  // Members in order: verdict, actual, expected, bytes hashed, checked_at; a missing digest is
  // written as JSON null and reads back equal.
  CheckResult result{CheckVerdict::mismatched, kAbcSha, std::nullopt, 3, "2024-01-02T03:04:05Z"};
  auto json = check_result_json(result);
  EXPECT_EQ(json.dump(), R"({"verdict":"mismatched","actualSha256":")" + kAbcSha +
                             R"(","expectedSha256":null,"bytesHashed":3,"checkedAt":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(read_check_result_json(json), result);

  // Absent digest keys read as none, but an unknown verdict name or a missing bytesHashed makes
  // reading fail.
  auto sparse = nlohmann::json::parse(R"({"verdict":"failed","bytesHashed":0,"checkedAt":"x"})");
  auto read = read_check_result_json(sparse);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->verdict, CheckVerdict::failed);
  EXPECT_EQ(read->actual_sha256, std::nullopt);
  EXPECT_FALSE(read_check_result_json(nlohmann::json::parse(R"({"verdict":"ok","bytesHashed":0,"checkedAt":"x"})")));
  EXPECT_FALSE(read_check_result_json(nlohmann::json::parse(R"({"verdict":"failed","checkedAt":"x"})")));
}

// Runs first in its own process (ctest runs each test alone): no entry may be written before a
// data directory is registered, and one is written for every check after.
TEST(VerifiedFiles, EntriesOnlyOnceRegistered) {
  // The before-registration checks only hold if no earlier test in the process called
  // registered_dir.
  if (registered_data_dir()) GTEST_SKIP() << "a data directory is already registered in this process";
  TempDir models;
  write_file(models / "abc", "abc");
  FileStamp stamp = stamp_of(models / "abc");
  // Before registration there is no entry path and no cached digest, and a check still matches
  // without writing anything.
  EXPECT_EQ(verified_entry_path(stamp), std::nullopt);
  EXPECT_EQ(cached_verified_digest(stamp, std::nullopt), std::nullopt);
  EXPECT_EQ(verify_model_sha256(models / "abc", kAbcSha).verdict, CheckVerdict::matched);

  // Registration happens here, yet the data directory itself does not exist until a check writes
  // an entry.
  const fs::path& data = registered_dir();
  EXPECT_FALSE(fs::exists(data));
  // A mismatch still records the digest that was computed.
  EXPECT_EQ(verify_model_sha256(models / "abc", kEmptySha).verdict, CheckVerdict::mismatched);
  auto path = verified_entry_path(stamp);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), data / "verified-files");
  // The entry holds the digest that was computed, not the empty-file one expected, in compact
  // JSON: {"stamp":<stamp json>,"sha256":"<hex>"}.
  EXPECT_EQ(read_file(*path), R"({"stamp":)" + write_file_stamp_json(stamp) + R"(,"sha256":")" +
                                  kAbcSha + R"("})");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Entry mode 0600, its directory 0700, and exactly one entry from the single check made after
  // registration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "verified-files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "verified-files"), fs::directory_iterator()), 1);
}

TEST(VerifiedFiles, GateLookupRule) {
  // Makes sure a data directory is registered, whichever test ran first.
  registered_dir();
  TempDir models;
  write_file(models / "abc", "abc");
  FileStamp stamp = stamp_of(models / "abc");
  auto path = verified_entry_path(stamp);
  ASSERT_TRUE(path);
  EXPECT_EQ(cached_verified_digest(stamp, std::nullopt), std::nullopt);  // no entry yet
  ASSERT_TRUE(write_verified_cache_entry(*path, VerifiedFile{stamp, kAbcSha}));

  // With no expectation the cached digest is returned; otherwise the expectation must normalise to
  // it, so a prefixed upper-case form hits while a different or malformed digest misses.
  EXPECT_EQ(cached_verified_digest(stamp, std::nullopt), kAbcSha);
  EXPECT_EQ(cached_verified_digest(stamp, kAbcSha), kAbcSha);
  EXPECT_EQ(cached_verified_digest(stamp, "sha256:" + ascii_upper(kAbcSha)), kAbcSha);
  EXPECT_EQ(cached_verified_digest(stamp, kEmptySha), std::nullopt);
  EXPECT_EQ(cached_verified_digest(stamp, "not a digest"), std::nullopt);

  // The same bytes in another file have another stamp, so another entry.
  write_file(models / "copy", "abc");
  FileStamp copy = stamp_of(models / "copy");
  EXPECT_NE(verified_entry_path(copy), path);
  EXPECT_EQ(cached_verified_digest(copy, kAbcSha), std::nullopt);

  const std::string stamp_json = write_file_stamp_json(stamp);
  // Hits: extra keys with trailing white space, and the array form [[size, mtime_ns, identity],
  // digest]. Misses: an upper-case or short stored digest, a duplicate sha256 key, no stamp, a
  // size of 4 for the 3-byte file or a string size, trailing text, a byte-order mark, and an entry
  // longer than 8,192 bytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> entries = {
      {R"({"stamp":)" + stamp_json + R"(,"sha256":")" + kAbcSha + R"(","extra":1} )", kAbcSha},
      {R"([[)" + std::to_string(stamp.size) + R"(,")" + stamp.mtime_ns + R"(",")" +
           stamp.identity + R"("],")" + kAbcSha + R"("])",
       kAbcSha},
      {R"({"stamp":)" + stamp_json + R"(,"sha256":")" + ascii_upper(kAbcSha) + R"("})", std::nullopt},
      {R"({"stamp":)" + stamp_json + R"(,"sha256":"abc"})", std::nullopt},
      {R"({"stamp":)" + stamp_json + R"(,"sha256":")" + kAbcSha + R"(","sha256":")" + kAbcSha +
           R"("})",
       std::nullopt},
      {R"({"sha256":")" + kAbcSha + R"("})", std::nullopt},
      {R"({"stamp":{"size":4,"mtime_ns":")" + stamp.mtime_ns + R"(","identity":")" +
           stamp.identity + R"("},"sha256":")" + kAbcSha + R"("})",
       std::nullopt},
      {R"({"stamp":{"size":"3","mtime_ns":")" + stamp.mtime_ns + R"(","identity":")" +
           stamp.identity + R"("},"sha256":")" + kAbcSha + R"("})",
       std::nullopt},
      {R"({"stamp":)" + stamp_json + R"(,"sha256":")" + kAbcSha + R"("} x)", std::nullopt},
      // Only white space may come before the object, not a byte-order mark.
      {"\xEF\xBB\xBF" R"({"stamp":)" + stamp_json + R"(,"sha256":")" + kAbcSha + R"("})",
       std::nullopt},
      // Cut at 8,192 bytes, so it no longer parses.
      {R"({"stamp":)" + stamp_json + R"(,"sha256":")" + kAbcSha + R"(","pad":")" +
           std::string(8192, 'p') + R"("})",
       std::nullopt},
  };
  for (const auto& [text, hit] : entries) {
    // Removing first lets write_file create the entry afresh with mode 0600 instead of keeping a
    // mode from an earlier round.
    fs::remove(*path);
    write_file(*path, text);
    EXPECT_EQ(cached_verified_digest(stamp, kAbcSha), hit) << text;
  }

  // An entry that others may write is not trusted.
  write_file(*path, R"({"stamp":)" + stamp_json + R"(,"sha256":")" + kAbcSha + R"("})");
  EXPECT_EQ(cached_verified_digest(stamp, kAbcSha), kAbcSha);
  // 0620 adds only group write, and that alone turns the same valid entry into a miss.
  ASSERT_EQ(::chmod(path->c_str(), 0620), 0);
  EXPECT_EQ(cached_verified_digest(stamp, kAbcSha), std::nullopt);
}

}  // namespace
}  // namespace ostrand

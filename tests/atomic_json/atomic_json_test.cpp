// write_json_atomic: exact layouts, temporary names, and that a failed write leaves the old
// file and nothing else behind. The UTC time texts.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "atomic_json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Names of the directory's immediate entries, compared as a set to show that no temporary or extra
// file is left behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Keeps only the permission bits, or returns 0 when stat fails, so a missing file never compares
// equal to 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Turns a result into "ok" or its error text, so a failed ASSERT_EQ prints the error.
std::string error_text(const std::expected<void, IoError>& result) {
  return result ? "ok" : result.error().text;
}

// ordered_json keeps insertion order, so the expected layouts below list keys in this order. The
// value covers an empty array, an empty object and nesting.
Json sample() {
  Json value = Json::object();
  value["schemaVersion"] = 1;
  value["jobs"] = Json::array();
  value["meta"] = Json::object();
  value["list"] = Json::array({1, "two", Json::object({{"k", true}})});
  value["name"] = "x";
  return value;
}

TEST(AtomicJson, PrettyAndCompactLayouts) {
  test::TempDir tmp;
  const fs::path pretty = tmp / "pretty.json";
  const fs::path compact = tmp / "compact.json";
  ASSERT_EQ(
      error_text(write_json_atomic(pretty, sample(), JsonLayout::pretty, TempName::qz_prefix)),
      "ok");
  ASSERT_EQ(error_text(write_json_atomic(compact, sample(), JsonLayout::compact,
                                         TempName::tmp_prefix)),
            "ok");
  // The pretty layout indents by two spaces, writes empty containers as [] and {}, and ends
  // without a trailing newline.
  EXPECT_EQ(test::read_file(pretty),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"jobs\": [],\n"
            "  \"meta\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"name\": \"x\"\n"
            "}");
  EXPECT_EQ(test::read_file(compact),
            R"({"schemaVersion":1,"jobs":[],"meta":{},"list":[1,"two",{"k":true}],"name":"x"})");
  // Both forms create the target with mode 0600.
  EXPECT_EQ(mode_of(pretty), 0600u);
  EXPECT_EQ(mode_of(compact), 0600u);
  // Only the two targets remain, so no temporary file was left behind.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"pretty.json", "compact.json"}));
}

// Watches the directory to see the temporary file that each write creates and renames.
TEST(AtomicJson, TemporaryNamesOfBothForms) {
  struct {
    TempName form;
    std::regex name;
  } forms[] = {
      {TempName::qz_prefix, std::regex(R"(\.qz-[A-Za-z0-9]{6}\.tmp)")},
      {TempName::tmp_prefix, std::regex(R"(\.tmp[A-Za-z0-9]{6})")},
  };
  for (const auto& f : forms) {
    test::TempDir tmp;
    // Non-blocking, so the read below returns the events already queued instead of waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Only creation and moves out of the directory are watched. The temporary is created, and
    // renaming it onto state.json shows up as IN_MOVED_FROM of its name.
    ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
    ASSERT_EQ(error_text(write_json_atomic(tmp / "state.json", sample(), JsonLayout::pretty,
                                           f.form)),
              "ok");
    // Aligned so each inotify_event can be read in place from the buffer.
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    ::close(watch);
    ASSERT_GT(n, 0);
    std::vector<std::pair<std::uint32_t, std::string>> events;
    for (ssize_t off = 0; off < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
      events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_FROM), event->name);
      // Each record is the fixed header followed by `len` bytes of padded name.
      off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // Exactly one create and one move, which shows the target is never created directly.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, static_cast<std::uint32_t>(IN_CREATE));
    EXPECT_EQ(events[1].first, static_cast<std::uint32_t>(IN_MOVED_FROM));
    // The same name in both events shows that the renamed file is the one that was created.
    EXPECT_EQ(events[0].second, events[1].second);
    EXPECT_TRUE(std::regex_match(events[0].second, f.name)) << events[0].second;
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"state.json"});
  }
}

TEST(AtomicJson, ReplacesTheOldFileAndIgnoresLeftovers) {
  test::TempDir tmp;
  const fs::path target = tmp / "downloads.json";
  test::write_file(target, "old");
  // Leftovers of an earlier crash, named like temporary files, are neither used nor removed.
  for (const char* name : {".qz-AAAAAA.tmp", ".tmpAAAAAA"}) test::write_file(tmp / name, "left");
  // A symbolic link named in the qz form must still be listed afterwards, so the writer neither
  // removes nor replaces a leftover with that name.
  ASSERT_EQ(::symlink("/etc/passwd", (tmp / ".qz-BBBBBB.tmp").c_str()), 0);
  // Both forms write in turn, and the second replaces the first's result with the same "[]".
  for (TempName form : {TempName::qz_prefix, TempName::tmp_prefix}) {
    ASSERT_EQ(error_text(write_json_atomic(target, Json::array(), JsonLayout::compact, form)),
              "ok");
  }
  EXPECT_EQ(test::read_file(target), "[]");
  EXPECT_EQ(test::read_file(tmp / ".qz-AAAAAA.tmp"), "left");
  EXPECT_EQ(test::read_file(tmp / ".tmpAAAAAA"), "left");
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"downloads.json", ".qz-AAAAAA.tmp",
                                                        ".tmpAAAAAA", ".qz-BBBBBB.tmp"}));
}

TEST(AtomicJson, CreatesAMissingDirectoryPrivate) {
  test::TempDir tmp;
  // Two directory levels are missing, and both must be created.
  const fs::path target = tmp / "a/b/state.json";
  ASSERT_EQ(error_text(write_json_atomic(target, Json::object(), JsonLayout::pretty,
                                         TempName::qz_prefix)),
            "ok");
  EXPECT_EQ(test::read_file(target), "{}");
  // Each directory the write creates gets mode 0700.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);
}

// Every failing write keeps the old target and leaves no file behind.
TEST(AtomicJson, FailedWritesKeepTheOldFile) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> make;  // gives the target
    Json value;
    std::string expected_error;
    bool size_limit = false;     // the write runs with a 4 KiB file size limit
  };
  // 8192 bytes is twice the 4 KiB limit, so writing the value must cross the limit.
  const std::string big(8192, 'x');
  const std::vector<Case> cases = {
      {"directory refused by the checks",
       [](const fs::path& d) {
         fs::create_directory(d / "shared");
         // Mode 0775 leaves the directory group-writable, and the expected error is
         // kDataDirNotPrivate.
         fs::permissions(d / "shared", fs::perms(0775));
         test::write_file(d / "shared/state.json", "old");
         return d / "shared/state.json";
       },
       Json::object(), kDataDirNotPrivate},
      {"target is a directory, so the rename fails",
       [](const fs::path& d) {
         fs::create_directory(d / "state.json");
         // The file inside keeps the directory non-empty, and it is what the old-content check
         // reads.
         test::write_file(d / "state.json/inside", "old");
         return d / "state.json";
       },
       Json::object(), system_error_text(EISDIR)},
      {"file size limit reached while writing",
       [](const fs::path& d) {
         test::write_file(d / "state.json", "old");
         return d / "state.json";
       },
       Json::object({{"big", big}}), system_error_text(EFBIG), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path target = c.make(tmp.path());
    // The listing is taken before the write and compared afterwards, so a leftover temporary file
    // would show up.
    const auto before = entries(target.parent_path());
    const std::string old_content =
        fs::is_directory(target) ? test::read_file(target / "inside") : test::read_file(target);
    // The write runs in a child process, so the file size limit and the ignored SIGXFSZ never
    // affect the test process; the child's result comes back as text.
    const std::string got = test::run_in_child([&] {
      if (c.size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
        // child.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      return error_text(write_json_atomic(target, c.value, JsonLayout::pretty,
                                          TempName::qz_prefix));
    });
    EXPECT_EQ(got, c.expected_error);
    // An unchanged listing means the failed write removed its temporary file.
    EXPECT_EQ(entries(target.parent_path()), before);
    EXPECT_EQ(fs::is_directory(target) ? test::read_file(target / "inside")
                                       : test::read_file(target),
              old_content);
  }
}

// A text that is not valid UTF-8 must not make the file unwritable: each invalid sequence is
// written as U+FFFD, in both layouts.
TEST(AtomicJson, InvalidUtf8IsWrittenAsReplacementCharacters) {
  test::TempDir tmp;
  // FF is never valid in UTF-8, and E2 82 is a three-byte sequence cut after two bytes; each
  // becomes one U+FFFD, written as EF BF BD.
  const Json value = Json::object({{"id", "acme/t\xffy"}, {"cut", "\xe2\x82"}});
  ASSERT_EQ(error_text(write_json_atomic(tmp / "pretty.json", value, JsonLayout::pretty,
                                         TempName::qz_prefix)),
            "ok");
  EXPECT_EQ(test::read_file(tmp / "pretty.json"),
            "{\n  \"id\": \"acme/t\xef\xbf\xbdy\",\n  \"cut\": \"\xef\xbf\xbd\"\n}");
  ASSERT_EQ(error_text(write_json_atomic(tmp / "compact.json", value, JsonLayout::compact,
                                         TempName::tmp_prefix)),
            "ok");
  EXPECT_EQ(test::read_file(tmp / "compact.json"),
            "{\"id\":\"acme/t\xef\xbf\xbdy\",\"cut\":\"\xef\xbf\xbd\"}");
}

TEST(UtcText, CalendarVectors) {
  struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
  };
  // The pairs check a leap day in 2000 and the day after Feb 28 in 2100, which is not a leap year.
  // They also check a five-digit year past 9999 and the last second of the first day; the seconds
  // value names any failing case.
  for (const auto& c : cases) EXPECT_EQ(utc_text_from_unix_seconds(c.seconds), c.text) << c.seconds;
}

TEST(UtcText, NowIsTheCurrentSecond) {
  // Bracketed with the clock the code reads: std::time may lag it by a few milliseconds.
  const auto system_seconds = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The two readings bracket the call, so the second the code read lies between them.
  const std::uint64_t before = system_seconds();
  const std::string now = utc_date_time_now();
  const std::uint64_t after = system_seconds();
  // A machine that stalls between the readings may leave seconds between them.
  bool within = false;
  // Any second from `before` to `after` is accepted: readings of 100 and 101 accept the text for
  // either.
  for (std::uint64_t second = before; second <= after && !within; ++second) {
    within = now == utc_text_from_unix_seconds(second);
  }
  // The message shows the text together with the bracketing seconds.
  EXPECT_TRUE(within) << now << " not within " << before << ".." << after;
}

}  // namespace
}  // namespace ostrand

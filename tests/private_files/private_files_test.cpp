// open_private_file and check_data_dir against the ways another user could slip a file or a
// directory under the program: links, foreign owners, shared write bits, odd file types.
// The tests need root and skip without it; "you" is either root itself or an unprivileged uid
// that a forked child drops to.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "private_files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::ChildOptions;
using test::run_in_child;

constexpr unsigned kRoot = 0;
constexpr unsigned kUser = 4242;   // the unprivileged "you" of the child cases
constexpr unsigned kOther = 4243;  // somebody else

// Child options: run as `uid` (root stays root) with an optional umask.
ChildOptions as(unsigned uid, std::optional<mode_t> umask = std::nullopt) {
  ChildOptions options;
  if (uid != kRoot) options.uid = uid;
  options.umask = umask;
  return options;
}

std::string ok() { return "ok"; }
std::string refused(const char* text) { return std::to_string(EACCES) + " " + text; }
std::string system_error(int err) { return std::to_string(err) + " " + system_error_text(err); }

template <typename T>
std::string outcome(const std::expected<T, IoError>& result) {
  if (result) return ok();
  return std::to_string(result.error().code) + " " + result.error().text;
}

void make_dir(const fs::path& path, mode_t mode, unsigned owner = kRoot) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // after chown, which would clear the sticky bit
}

void make_file(const fs::path& path, mode_t mode, unsigned owner = kRoot) {
  test::write_file(path, "content");
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_link(const fs::path& target, const fs::path& link, unsigned owner = kRoot) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Each case builds its own tree inside a directory that every test user may search.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases hand files to other users and drop to them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  }
  test::TempDir tmp;
};

struct OpenCase {
  std::string name;
  unsigned as;  // the effective user opening the file
  std::function<void(const fs::path& base, const fs::path& file)> make;
  std::string read, read_write, append;  // outcomes of the three ways of opening
};

TEST_F(Tree, OpenPrivateFileAttackTable) {
  const std::vector<OpenCase> cases = {
      {"own file 0600", kRoot, [](auto&, auto& f) { make_file(f, 0600); }, ok(), ok(), ok()},
      {"own file 0640 (only write bits matter)", kRoot, [](auto&, auto& f) { make_file(f, 0640); },
       ok(), ok(), ok()},
      {"unprivileged user's own file", kUser, [](auto&, auto& f) { make_file(f, 0600, kUser); },
       ok(), ok(), ok()},
      {"missing file", kRoot, [](auto&, auto&) {}, system_error(ENOENT), ok(), ok()},
      {"symbolic link to own file", kRoot,
       [](auto& b, auto& f) {
         make_file(b / "real", 0600);
         make_link(b / "real", f);
       },
       system_error(ELOOP), system_error(ELOOP), system_error(ELOOP)},
      {"own file group-writable 0664", kRoot, [](auto&, auto& f) { make_file(f, 0664); },
       refused(kFileNotPrivate), refused(kFileNotPrivate), refused(kFileNotPrivate)},
      {"own file other-writable 0602", kUser, [](auto&, auto& f) { make_file(f, 0602, kUser); },
       refused(kFileNotPrivate), refused(kFileNotPrivate), refused(kFileNotPrivate)},
      {"own file with a second hard link", kUser,
       [](auto& b, auto& f) {
         make_file(f, 0600, kUser);
         ASSERT_EQ(::link(f.c_str(), (b / "second").c_str()), 0);
       },
       ok(), refused(kFileNotPrivate), refused(kFileNotPrivate)},
      {"file of another user", kRoot, [](auto&, auto& f) { make_file(f, 0600, kOther); },
       refused(kFileNotPrivate), refused(kFileNotPrivate), refused(kFileNotPrivate)},
      {"root's file 0644 read by a user", kUser, [](auto&, auto& f) { make_file(f, 0644); }, ok(),
       system_error(EACCES), system_error(EACCES)},
      {"root's file 0666 opened by a user", kUser, [](auto&, auto& f) { make_file(f, 0666); },
       refused(kFileNotPrivate), refused(kFileNotPrivate), refused(kFileNotPrivate)},
      {"directory", kRoot, [](auto&, auto& f) { make_dir(f, 0700); },
       refused(kExpectedRegularFile), system_error(EISDIR), system_error(EISDIR)},
      // Without the non-blocking open the child would hang here until its alarm.
      {"FIFO", kRoot, [](auto&, auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       refused(kExpectedRegularFile), refused(kExpectedRegularFile),
       refused(kExpectedRegularFile)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp / c.name;
    make_dir(base, 0755, c.as);
    const fs::path file = base / "file";
    c.make(base, file);
    const std::string got = run_in_child(
        [&] {
          // One statement each: the read must come before a write that may create the file.
          std::string text = outcome(open_private_file(file, false, false));
          text += " | " + outcome(open_private_file(file, true, false));
          text += " | " + outcome(open_private_file(file, true, true));
          return text;
        },
        as(c.as));
    EXPECT_EQ(got, c.read + " | " + c.read_write + " | " + c.append);
  }
}

TEST_F(Tree, OpenedFileProperties) {
  // A new file is created with exactly 0600, whatever the umask lets through.
  const fs::path created = tmp / "created";
  EXPECT_EQ(run_in_child([&] { return outcome(open_private_file(created, true, false)); },
                         as(kRoot, 0)),
            ok());
  EXPECT_EQ(mode_of(created), 0600u);

  // Opening never truncates; the descriptor starts at offset 0, appends go to the end, and it
  // does not leak into programs that we start.
  const fs::path log = tmp / "log";
  make_file(log, 0600);
  auto appender = open_private_file(log, true, true);
  ASSERT_TRUE(appender) << appender.error().text;
  EXPECT_EQ(::lseek(appender->get(), 0, SEEK_CUR), 0);
  EXPECT_NE(::fcntl(appender->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(write_all(appender->get(), "+more"));
  EXPECT_EQ(test::read_file(log), "content+more");

  // A refusal closes what it opened.
  make_dir(tmp / "dir", 0700);
  make_file(tmp / "shared", 0666);
  const std::size_t before = open_descriptor_count();
  EXPECT_FALSE(open_private_file(tmp / "dir", false, false));
  EXPECT_FALSE(open_private_file(tmp / "shared", false, false));
  EXPECT_FALSE(open_private_file(tmp / "shared", true, true));
  EXPECT_EQ(open_descriptor_count(), before);
}

struct DirCase {
  std::string name;
  unsigned as;
  // Builds the tree under `base` and gives the directory to check.
  std::function<fs::path(const fs::path& base)> make;
  std::string expected;
  bool relative_to_base = false;  // checks the returned relative path from inside `base`
};

TEST_F(Tree, CheckDataDirAttackTable) {
  const std::vector<DirCase> cases = {
      {"existing 0755", kRoot, [](auto& b) { make_dir(b / "d", 0755); return b / "d"; }, ok()},
      {"missing levels", kUser, [](auto& b) { return b / "x/y/z"; }, ok()},
      {"trailing separator", kRoot, [](auto& b) { return fs::path(b.string() + "/new/"); }, ok()},
      {"group-writable 0775", kRoot, [](auto& b) { make_dir(b / "d", 0775); return b / "d"; },
       refused(kDataDirNotPrivate)},
      {"other-writable 0757", kUser,
       [](auto& b) { make_dir(b / "d", 0757, kUser); return b / "d"; },
       refused(kDataDirNotPrivate)},
      {"another user's directory, checked by root", kRoot,
       [](auto& b) { make_dir(b / "d", 0700, kOther); return b / "d"; },
       refused(kDataDirNotPrivate)},
      {"root's directory, checked by a user", kUser,
       [](auto& b) { make_dir(b / "d", 0755); return b / "d"; }, refused(kDataDirNotPrivate)},
      {"symbolic link to an own directory", kRoot,
       [](auto& b) {
         make_dir(b / "real", 0700);
         make_link(b / "real", b / "d");
         return b / "d";
       },
       refused(kDataDirSymlink)},
      {"dangling symbolic link", kRoot,
       [](auto& b) {
         make_link(b / "nowhere", b / "d");
         return b / "d";
       },
       system_error(EEXIST)},
      {"plain file", kRoot, [](auto& b) { make_file(b / "d", 0600); return b / "d"; },
       system_error(EEXIST)},
      {"plain file in the way of a level", kRoot,
       [](auto& b) { make_file(b / "f", 0600); return b / "f/d"; }, system_error(ENOTDIR)},
      {"plain file above a missing level", kRoot,
       [](auto& b) { make_file(b / "f", 0600); return b / "f/x/d"; }, system_error(ENOTDIR)},
      {"own group-writable parent", kRoot,
       [](auto& b) { make_dir(b / "p", 0775); return b / "p/d"; }, refused(kUnsafeParent)},
      {"own group-writable sticky parent", kUser,
       [](auto& b) { make_dir(b / "p", 01775, kUser); return b / "p/d"; }, refused(kUnsafeParent)},
      {"root's sticky world-writable parent", kUser,
       [](auto& b) { make_dir(b / "p", 01777); return b / "p/d"; }, ok()},
      {"root's world-writable parent without sticky bit", kUser,
       [](auto& b) { make_dir(b / "p", 0777); return b / "p/d"; }, refused(kUnsafeParent)},
      {"another user's parent", kRoot,
       [](auto& b) { make_dir(b / "p", 0755, kOther); return b / "p/d"; },
       refused(kUnsafeParent)},
      {"another user's grandparent above a missing level", kUser,
       [](auto& b) { make_dir(b / "p", 0755, kOther); return b / "p/missing/d"; },
       refused(kUnsafeParent)},
      {"ancestor link of another user to a safe directory", kRoot,
       [](auto& b) {
         make_dir(b / "safe", 0755);
         make_link(b / "safe", b / "link", kOther);
         return b / "link/d";
       },
       refused(kUnsafeParent)},
      {"root's ancestor link to a safe directory", kUser,
       [](auto& b) {
         make_dir(b / "safe", 0755, kUser);
         make_link(b / "safe", b / "link");
         return b / "link/d";
       },
       ok()},
      {"root's ancestor link to another user's directory", kRoot,
       [](auto& b) {
         make_dir(b / "theirs", 0755, kOther);
         make_link(b / "theirs", b / "link");
         return b / "link/d";
       },
       refused(kUnsafeParent)},
      // Safe along the path as written; the link leads below a world-writable directory.
      {"link leading below a world-writable directory", kRoot,
       [](auto& b) {
         make_dir(b / "open", 0777);
         make_dir(b / "open/inner", 0755);
         make_link(b / "open/inner", b / "link");
         return b / "link/d";
       },
       refused(kUnsafeParent)},
      {"unsearchable ancestor", kUser,
       [](auto& b) {
         make_dir(b / "closed", 0700);
         return b / "closed/sub/d";
       },
       system_error(EACCES)},
      {"relative path below a safe directory", kUser,
       [](auto&) { return fs::path("rel/d"); }, ok(), true},
      {"relative path below a world-writable directory", kRoot,
       [](auto& b) {
         make_dir(b / "open", 0777);
         return fs::path("open/d");
       },
       refused(kUnsafeParent), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp / c.name;
    make_dir(base, 0755, c.as);
    const fs::path dir = c.make(base);
    ChildOptions options = as(c.as);
    if (c.relative_to_base) options.cwd = base;
    EXPECT_EQ(run_in_child([&] { return outcome(check_data_dir(dir)); }, options), c.expected);
    if (c.expected == ok()) {
      const fs::path made = c.relative_to_base ? base / dir : dir;
      struct stat st{};
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.as);
    }
  }
}

TEST_F(Tree, CheckDataDirCreatesEveryMissingLevelPrivate) {
  const fs::path home = tmp / "home";
  make_dir(home, 0755, kUser);
  // A permissive umask must not leak into the levels the check creates.
  EXPECT_EQ(run_in_child([&] { return outcome(check_data_dir(home / "a/b/c")); },
                         as(kUser, 002)),
            ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(mode_of(home / level), 0700u);
  }
  // Checking again changes nothing.
  EXPECT_EQ(run_in_child([&] { return outcome(check_data_dir(home / "a/b/c")); }, as(kUser)),
            ok());
  // A parent refused by the first walk stops the check before anything is created.
  make_dir(home / "a/b/c/shared", 0770, kUser);
  EXPECT_EQ(run_in_child([&] { return outcome(check_data_dir(home / "a/b/c/shared/x/y")); },
                         as(kUser)),
            refused(kUnsafeParent));
  EXPECT_FALSE(fs::exists(home / "a/b/c/shared/x"));
}

}  // namespace
}  // namespace ostrand

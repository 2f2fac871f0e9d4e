/*
 * Guards the data directory and the files in it against being redirected or shared with other
 * users. check_data_dir walks every ancestor of the directory twice, as written and after
 * resolving links. Each ancestor must be owned by root or the effective user and not writable by
 * others, unless it is root-owned and sticky. Missing levels are created in between with
 * create_private_directories. open_private_file applies matching ownership rules to a single file
 * through its open descriptor. Failures come back as IoError, carrying either an errno with its
 * text or an EACCES refusal with a fixed text.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ostrand {

std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

IoError io_error_from_errno(int err) { return IoError{err, system_error_text(err)}; }

namespace {

IoError refusal(const char* text) { return IoError{EACCES, text}; }

bool group_or_other_writable(const struct stat& st) { return (st.st_mode & 022) != 0; }

// Owned by root or by us, and nobody else can write it, unless it is root's and sticky.
bool safe_ancestor(const struct stat& st, uid_t euid) {
  // The root-owned sticky case covers /tmp-style directories, where other users may add entries
  // but cannot rename or remove ours.
  if (st.st_uid != 0 && st.st_uid != euid) return false;
  if (!group_or_other_writable(st)) return true;
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

// Ancestors of an absolute path, nearest first, ending with "/"; the path itself excluded.
std::vector<std::filesystem::path> ancestors(const std::filesystem::path& absolute) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path current = absolute;
  // "a/b/" names the same directory as "a/b": drop a trailing separator first.
  if (!current.has_filename() && current.has_parent_path() && current != current.root_path()) {
    current = current.parent_path();
  }
  while (current.has_relative_path()) {
    current = current.parent_path();
    out.push_back(current);
  }
  return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, IoError> open_private_file(const std::filesystem::path& path, bool write,
                                                   bool append) {
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link. O_NONBLOCK keeps a
  // FIFO or device from hanging the open before the regular-file test below refuses it.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  flags |= write ? (O_RDWR | O_CREAT) : O_RDONLY;
  if (append) flags |= O_APPEND;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(kExpectedRegularFile));
  const uid_t euid = ::geteuid();
  bool owner_ok = false;
  // A file of ours opened for writing must have exactly one link, so a hard link from elsewhere
  // cannot be written through. A root-owned file is accepted only for reading.
  if (st.st_uid == euid) {
    owner_ok = !write || st.st_nlink == 1;
  } else if (st.st_uid == 0 && !write) {
    owner_ok = true;
  }
  // These checks run on the descriptor, not the path, so they describe the file that was actually
  // opened.
  if (!owner_ok || group_or_other_writable(st)) return std::unexpected(refusal(kFileNotPrivate));
  // The descriptor is used in blocking mode from here on.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl != -1) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto is_directory = [&] {
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The directory itself first: when it exists or its parent does, one call settles it.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // EEXIST or any other error is accepted only if something at the path is now a directory. stat
  // follows links here, and this also covers another process creating the directory at the same
  // moment.
  if (err != ENOENT) {
    if (is_directory()) return {};
    return std::unexpected(io_error_from_errno(err));
  }
  std::filesystem::path parent = dir.parent_path();
  // A relative single name has no parent to recurse into, and "/" is its own parent. In both cases
  // the original ENOENT is returned.
  if (parent.empty() || parent == dir) return std::unexpected(io_error_from_errno(err));
  if (auto created = create_private_directories(parent); !created) return created;
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  err = errno;
  if (is_directory()) return {};
  return std::unexpected(io_error_from_errno(err));
}

std::expected<void, IoError> check_data_dir(const std::filesystem::path& dir) {
  std::filesystem::path absolute = dir;
  // A relative path is joined to the working directory so that its ancestors can be walked all the
  // way up to "/".
  if (!dir.native().starts_with('/')) {
    char* cwd = ::getcwd(nullptr, 0);  // sized by the C library, however deep the directory
    if (cwd == nullptr) return std::unexpected(io_error_from_errno(errno));
    absolute = std::filesystem::path(cwd) / dir;
    std::free(cwd);
  }
  const uid_t euid = ::geteuid();

  for (const auto& ancestor : ancestors(absolute)) {
    struct stat entry{};
    if (::lstat(ancestor.c_str(), &entry) != 0) {
      // A missing level will be created below, so it is skipped here.
      if (errno == ENOENT) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    struct stat target{};
    if (::stat(ancestor.c_str(), &target) != 0) return std::unexpected(io_error_from_errno(errno));
    // entry is the name itself (the link, if it is one) and target is what it leads to. Both must
    // belong to root or to us, so a link owned by another user is refused even when its target
    // would pass.
    bool entry_owner_ok = entry.st_uid == 0 || entry.st_uid == euid;
    if (!entry_owner_ok || !safe_ancestor(target, euid)) {
      return std::unexpected(refusal(kUnsafeParent));
    }
  }

  if (auto created = create_private_directories(dir); !created) return created;

  struct stat self{};
  if (::lstat(dir.c_str(), &self) != 0) return std::unexpected(io_error_from_errno(errno));
  // lstat does not follow links, so a symlink at dir is refused even when it points to a suitable
  // directory.
  if (!S_ISDIR(self.st_mode)) return std::unexpected(refusal(kDataDirSymlink));
  if (group_or_other_writable(self) || self.st_uid != euid) {
    return std::unexpected(refusal(kDataDirNotPrivate));
  }

  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(io_error_from_errno(errno));
  std::filesystem::path canonical(resolved);
  std::free(resolved);
  // This second walk checks the directories that any links along the written path actually led to.
  for (const auto& ancestor : ancestors(canonical)) {
    struct stat st{};
    if (::stat(ancestor.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
    if (!safe_ancestor(st, euid)) return std::unexpected(refusal(kUnsafeParent));
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    // After a short write, the loop resumes from the first byte not yet written.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ostrand

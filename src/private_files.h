// Guards for every file the program trusts or writes under its data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ostrand {

// A failed file-system step: the system's errno with its text, or one of our own refusals
// (errno EACCES, with a fixed text that callers show unchanged).
struct IoError {
  int code = 0;
  std::string text;
};

// The system's description of `err` followed by " (os error N)", as every system error reads.
std::string system_error_text(int err);
IoError io_error_from_errno(int err);

inline constexpr const char* kExpectedRegularFile = "expected a regular file";
inline constexpr const char* kFileNotPrivate =
    "file must be owned by you, unshared and not writable by other users";
inline constexpr const char* kDataDirSymlink = "data directory must not be a symlink";
inline constexpr const char* kDataDirNotPrivate =
    "directory must be owned by you and not writable by other users";
inline constexpr const char* kUnsafeParent = "directory has an unsafe parent";

// Owns one file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` without following a final symbolic link and without blocking, and accepts it
// only as a regular file owned by the effective user (or by root when read only), not
// writable by group or others, and with one link when opened for writing. `write` adds
// write access and creation with mode 0600; `append` adds append mode. The descriptor is
// close-on-exec and positioned at offset 0.
std::expected<UniqueFd, IoError> open_private_file(const std::filesystem::path& path, bool write,
                                                   bool append);

// Creates `dir` and every missing directory above it, each with mode 0700. An existing
// directory (or a link to one) is not an error; anything else in the way is the system's
// error.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir);

// Run before writing into `dir`: checks the ancestors as written, creates missing levels with
// mode 0700, requires `dir` to be a real directory of ours that nobody else can write, then
// checks the ancestors of its canonical path.
std::expected<void, IoError> check_data_dir(const std::filesystem::path& dir);

// Writes all of `data`, continuing short writes and retrying interrupted ones.
std::expected<void, IoError> write_all(int fd, std::string_view data);

}  // namespace ostrand

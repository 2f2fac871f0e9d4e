// A private temporary directory that a test owns and removes.
#pragma once

#include <filesystem>
#include <string>

namespace ostrand::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates the file with mode 0600 (an existing file keeps its mode) and writes `content`.
void write_file(const std::filesystem::path& path, const std::string& content);
// Creates `dir` and every missing directory above it with mode 0700 whatever the umask;
// existing directories keep their mode.
void create_private_dirs(const std::filesystem::path& dir);
// A file the program's private-file checks accept: missing directories above it are made
// 0700, and the file ends with mode 0600 even when it already existed with another mode.
void write_private_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace ostrand::test

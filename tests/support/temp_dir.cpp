#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrand::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrand-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or foreign-owned entries behind; removal is best effort.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // 0600 whatever the umask: the program refuses group-writable files, which a test run
  // under umask 002 would otherwise make.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path.string());
}

void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path level;
  for (const auto& part : dir) {
    level /= part;
    // mkdir masks its mode with the umask, which cannot add bits to 0700.
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create " + level.string());
    }
  }
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error("not a directory: " + dir.string());
}

void write_private_file(const std::filesystem::path& path, const std::string& content) {
  create_private_dirs(path.parent_path());
  write_file(path, content);
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostrand::test

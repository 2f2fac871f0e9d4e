/*
 * Reads a whole state file through open_private_file, capped at a byte limit. The cap is checked
 * against the size fstat reports and again after every read. Each failure maps to missing, refused
 * or io.
 */
#include "private_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "private_files.h"

namespace ostrand {

std::expected<std::string, PrivateReadFailure> read_private_text(const std::filesystem::path& path,
                                                                std::size_t max_bytes) {
  auto file = open_private_file(path, false, false);
  if (!file) {
    // Only ENOENT counts as missing. Every other open failure, and every private-file refusal,
    // counts as refused.
    return std::unexpected(file.error().code == ENOENT ? PrivateReadFailure::missing
                                                       : PrivateReadFailure::refused);
  }
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(PrivateReadFailure::io);
  // A file of exactly max_bytes is still read. The check after each read below catches a file that
  // grows past the cap.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    return std::unexpected(PrivateReadFailure::refused);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PrivateReadFailure::io);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the size check.
    if (text.size() > max_bytes) return std::unexpected(PrivateReadFailure::refused);
  }
  return text;
}

}  // namespace ostrand

#include "headless/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "private_files.h"

namespace ostrand {
namespace {

// Writes all of `data` to `fd`, continuing short writes and waiting out a descriptor that a
// parent left non-blocking. Returns 0 or the errno of the failed write.
int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

std::string with_newline(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return line;
}

}  // namespace

std::expected<void, std::string> print_result_line(std::string_view text) {
  // Whatever stdio still holds for standard output goes first, and its failure counts too.
  if (std::fflush(stdout) != 0) return std::unexpected(system_error_text(errno));
  if (int err = write_fully(STDOUT_FILENO, with_newline(text)); err != 0) {
    return std::unexpected(system_error_text(err));
  }
  return {};
}

void print_diagnostic_line(std::string_view text) {
  std::fflush(stderr);
  (void)write_fully(STDERR_FILENO, with_newline(text));
}

}  // namespace ostrand

// Fuzz target for the GGUF header check: every input is handed to the reader as a regular
// file. The reader must refuse or accept without crashing, and an accepted architecture must
// be what the check promises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/model_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("gguf-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }

  auto result = ostrand::read_gguf_header(fd);
  if (!result) {
    if (result.error() != ostrand::kInvalidGgufHeader) std::abort();
  } else if (result->has_value()) {
    const std::string& arch = **result;
    if (arch.empty() || arch.size() > 128) std::abort();
    for (char c : arch) {
      if (c == '\0' || (c >= 'A' && c <= 'Z')) std::abort();
    }
  }
  return 0;
}


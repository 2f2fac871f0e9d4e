// Reading small state files of the run-report machinery.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace ostrand {

enum class PrivateReadFailure { missing, refused, io };

// The whole content of `path`, opened with open_private_file. A file that is absent, or that
// the private-file check refuses, or that is larger than `max_bytes`, is not read.
std::expected<std::string, PrivateReadFailure> read_private_text(const std::filesystem::path& path,
                                                                std::size_t max_bytes);

}  // namespace ostrand

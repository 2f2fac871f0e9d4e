// Reading the state files of the data directory whole, through the private-file guard.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace ostrand {

enum class PrivateReadFailure { missing, refused, io };

// The cap for backend-choice.json and speed-receipts.json: far above any file the program
// writes (a receipt or an entry takes a few hundred bytes), so no history is lost to it, yet
// a link to a device or a runaway file cannot exhaust memory.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{64} << 20;

// The whole content of `path`, opened with open_private_file. A file that is absent, or that
// the private-file check refuses, or that is larger than `max_bytes`, is not read.
std::expected<std::string, PrivateReadFailure> read_private_text(const std::filesystem::path& path,
                                                                std::size_t max_bytes);

}  // namespace ostrand

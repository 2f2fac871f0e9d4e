// The process-wide registered data directory. Only the prompt command sets it, after its
// digest pre-check; while it is unset the engine's caches and the verified-files entries are
// neither read nor written.
#pragma once

#include <filesystem>
#include <optional>

namespace ostrand {

// Sets the directory once; later calls keep the first value.
void register_data_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> registered_data_dir();

}  // namespace ostrand
